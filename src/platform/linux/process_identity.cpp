#include "platform/linux/process_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace quillo::process_identity {
namespace {

constexpr size_t kMaxInfoBytes = 64 * 1024;
constexpr size_t kMaxAppIdBytes = 255;
constexpr size_t kMaxStatusBytes = 16 * 1024;

std::string procPath(const std::filesystem::path& proc, int32_t pid, std::string_view entry) {
    return (proc / std::to_string(pid) / entry).string();
}

// A small regular file, read without following a final symlink and without blocking on a
// FIFO someone placed there; at most `limit` bytes.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::string> content;
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        std::string text;
        std::array<char, 4096> chunk{};
        for (;;) {
            const ssize_t got = ::read(fd, chunk.data(), std::min(chunk.size(), limit - text.size()));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            text.append(chunk.data(), static_cast<size_t>(got));
            if (text.size() >= limit) break;
        }
        content = std::move(text);
    }
    ::close(fd);
    return content;
}

bool isValidAppId(std::string_view id) {
    if (id.empty() || id.size() > kMaxAppIdBytes || id.front() == '.' || id.back() == '.') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-';
    });
}

// The "name" key of the [Application] group of a .flatpak-info key file.
std::optional<std::string> applicationNameFromInfo(std::string_view info) {
    bool inApplication = false;
    while (!info.empty()) {
        const size_t end = info.find('\n');
        std::string_view line = info.substr(0, end);
        info = end == std::string_view::npos ? std::string_view() : info.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with('[')) {
            inApplication = line == "[Application]";
        } else if (inApplication && line.starts_with("name=")) {
            const std::string_view name = line.substr(5);
            if (isValidAppId(name)) return std::string(name);
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// systemd starts every Flatpak app in a scope "app-flatpak-<id>-<number>.scope".
std::optional<std::string> applicationNameFromCgroup(std::string_view cgroup) {
    constexpr std::string_view kMarker = "app-flatpak-";
    const size_t start = cgroup.find(kMarker);
    if (start == std::string_view::npos) return std::nullopt;
    std::string_view rest = cgroup.substr(start + kMarker.size());
    const size_t scope = rest.find(".scope");
    if (scope == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, scope);
    const size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view number = rest.substr(dash + 1);
    if (number.empty() || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::string_view id = rest.substr(0, dash);
    if (!isValidAppId(id)) return std::nullopt;
    return std::string(id);
}

std::optional<int32_t> parsePid(std::string_view text) {
    int32_t pid = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<int32_t> parseOptionalPid(const std::optional<std::string>& text) {
    return text ? parsePid(std::string_view(*text)) : std::nullopt;
}

// The "NSpid:" line of a process's status: its pid in each pid namespace it belongs to, from
// the one of this /proc (first) to its own (last). Empty when the process is gone.
std::vector<int32_t> namespacePids(const std::filesystem::path& proc, int32_t pid) {
    std::vector<int32_t> pids;
    const auto status = readSmallFile(procPath(proc, pid, "status"), kMaxStatusBytes);
    if (!status) return pids;
    constexpr std::string_view kKey = "NSpid:";
    const size_t start = status->find(kKey);
    if (start == std::string::npos || (start > 0 && (*status)[start - 1] != '\n')) return pids;
    const size_t end = status->find('\n', start);
    std::string_view line = std::string_view(*status).substr(start + kKey.size(), end - start - kKey.size());
    while (!line.empty()) {
        const size_t skip = line.find_first_not_of(" \t");
        if (skip == std::string_view::npos) break;
        line.remove_prefix(skip);
        const size_t length = std::min(line.find_first_of(" \t"), line.size());
        const auto value = parsePid(line.substr(0, length));
        if (!value) return {};
        pids.push_back(*value);
        line.remove_prefix(length);
    }
    return pids;
}

}  // namespace

std::optional<std::string> flatpakAppId(int32_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    if (const auto info = readSmallFile(procPath(proc, pid, "root/.flatpak-info"), kMaxInfoBytes)) {
        if (auto name = applicationNameFromInfo(*info)) return name;
    }
    if (const auto cgroup = readSmallFile(procPath(proc, pid, "cgroup"), kMaxInfoBytes)) {
        return applicationNameFromCgroup(*cgroup);
    }
    return std::nullopt;
}

std::optional<std::string> executableName(int32_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(procPath(proc, pid, "exe").c_str(), target.data(), target.size() - 1);
    if (length > 0) {
        std::string_view path(target.data(), static_cast<size_t>(length));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
        const size_t slash = path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!name.empty()) return std::string(name);
    }
    // Another user's process hides its executable; its comm is still readable.
    std::optional<std::string> comm = readSmallFile(procPath(proc, pid, "comm"), 64);
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (comm->empty()) return std::nullopt;
    return comm;
}

namespace {

// Whether the process runs the executable a client named (comm, the fallback when the
// executable is hidden, is cut to 15 characters).
bool runs(const std::filesystem::path& proc, int32_t pid, const std::string& binary) {
    const std::optional<std::string> name = executableName(pid, proc);
    if (!name) return false;
    return *name == binary || (name->size() == 15 && binary.starts_with(*name));
}

}  // namespace

std::optional<int32_t> hostPid(const ClientDescription& client, const std::filesystem::path& proc) {
    const std::optional<std::string>& binary = client.binary;
    // The server saw this process on its socket; it is the client when it runs the client's
    // executable (and not, say, a protocol server relaying the client).
    if (const auto seen = parseOptionalPid(client.serverPid); seen && binary && runs(proc, *seen, *binary)) return seen;

    const std::optional<int32_t> claimed = parseOptionalPid(client.processId);
    if (!claimed) return std::nullopt;
    // Most clients are not sandboxed: the claimed pid is a process of our own namespace
    // running the client's executable.
    if (binary && namespacePids(proc, *claimed) == std::vector<int32_t>{*claimed} && runs(proc, *claimed, *binary))
        return claimed;

    // A sandboxed client counted in its own namespace: find the process whose innermost pid
    // is the claimed one, and take it only if it is the only one.
    std::optional<int32_t> found;
    std::error_code error;
    for (std::filesystem::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto pid = parsePid(std::string_view(name));
        if (!pid) continue;
        const std::vector<int32_t> pids = namespacePids(proc, *pid);
        if (pids.empty() || pids.back() != *claimed) continue;
        if (binary && !runs(proc, *pid, *binary)) continue;
        if (found) return std::nullopt;  // two processes fit: neither is certain
        found = pids.front();
    }
    return found;
}

std::optional<std::string> applicationIdentifier(const ClientDescription& client, std::optional<int32_t> hostPid,
                                                 const std::filesystem::path& proc) {
    // What the sandbox says comes before what a sandboxed client says of itself.
    if (client.portalAppId && isValidAppId(*client.portalAppId)) return client.portalAppId;
    if (hostPid) {
        if (auto flatpak = flatpakAppId(*hostPid, proc)) return flatpak;
    }
    if (client.applicationId) return client.applicationId;
    return client.binary;
}

}  // namespace quillo::process_identity
