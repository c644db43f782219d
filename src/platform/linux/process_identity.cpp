#include "platform/linux/process_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

namespace quillo::process_identity {
namespace {

constexpr size_t kMaxInfoBytes = 64 * 1024;
constexpr size_t kMaxAppIdBytes = 255;

std::string procPath(int32_t pid, std::string_view entry) {
    return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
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

}  // namespace

std::optional<std::string> flatpakAppId(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    if (const auto info = readSmallFile(procPath(pid, "root/.flatpak-info"), kMaxInfoBytes)) {
        if (auto name = applicationNameFromInfo(*info)) return name;
    }
    if (const auto cgroup = readSmallFile(procPath(pid, "cgroup"), kMaxInfoBytes)) {
        return applicationNameFromCgroup(*cgroup);
    }
    return std::nullopt;
}

std::optional<std::string> executableName(int32_t pid) {
    if (pid <= 0) return std::nullopt;
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(procPath(pid, "exe").c_str(), target.data(), target.size() - 1);
    if (length > 0) {
        std::string_view path(target.data(), static_cast<size_t>(length));
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
        const size_t slash = path.rfind('/');
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!name.empty()) return std::string(name);
    }
    // Another user's process hides its executable; its comm is still readable.
    std::optional<std::string> comm = readSmallFile(procPath(pid, "comm"), 64);
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    if (comm->empty()) return std::nullopt;
    return comm;
}

}  // namespace quillo::process_identity
