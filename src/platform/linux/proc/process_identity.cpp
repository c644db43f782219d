#include "platform/linux/proc/process_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/linux/browser_names.h"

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

std::optional<std::string> ownSandboxApplication(const std::filesystem::path& info) {
    const auto text = readSmallFile(info.string(), kMaxInfoBytes);
    return text ? applicationNameFromInfo(*text) : std::nullopt;
}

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

namespace {

// The executable's path from the process's exe link. `hidden`: the link is there but not
// ours to read (another user's process), as opposed to absent (a kernel thread, a process
// gone).
std::optional<std::string> linkedExecutable(const std::filesystem::path& proc, int32_t pid, bool& hidden) {
    std::array<char, 4096> target{};
    const ssize_t length = ::readlink(procPath(proc, pid, "exe").c_str(), target.data(), target.size() - 1);
    hidden = length < 0 && (errno == EACCES || errno == EPERM);
    if (length <= 0) return std::nullopt;
    std::string_view path(target.data(), static_cast<size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    const size_t slash = path.rfind('/');
    if (slash == path.size() - 1) return std::nullopt;
    return std::string(path);
}

std::string_view fileName(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> comm(const std::filesystem::path& proc, int32_t pid) {
    std::optional<std::string> name = readSmallFile(procPath(proc, pid, "comm"), 64);
    if (!name) return std::nullopt;
    while (!name->empty() && name->back() == '\n') name->pop_back();
    if (name->empty()) return std::nullopt;
    return name;
}

// The executable the table knows a browser by, for a process of that browser's snap whose
// own executable's name says another (Chromium's snap runs "chrome").
std::optional<std::string> snapBrowserProgram(const std::filesystem::path& proc, int32_t pid) {
    bool hidden = false;
    const auto path = linkedExecutable(proc, pid, hidden);
    const auto snap = path ? browser_names::snapOfExecutablePath(*path) : std::nullopt;
    const auto program = snap ? browser_names::programOfSnap(*snap) : std::nullopt;
    return program ? std::optional<std::string>(*program) : std::nullopt;
}

// The table's owner name of the browser a process runs: by its executable's path (a snap's
// by the snap), or where that path is hidden (another user's process) by its comm. Absent
// executables (kernel threads, most of /proc) cost one readlink.
std::optional<std::string_view> browserOfProcess(const std::filesystem::path& proc, int32_t pid) {
    bool hidden = false;
    if (const auto path = linkedExecutable(proc, pid, hidden)) return browser_names::ownerNameOfExecutablePath(*path);
    if (!hidden) return std::nullopt;
    const auto name = comm(proc, pid);
    return name ? browser_names::ownerNameOfProgram(*name) : std::nullopt;
}

}  // namespace

std::optional<std::string> executableName(int32_t pid, const std::filesystem::path& proc) {
    if (pid <= 0) return std::nullopt;
    bool hidden = false;
    if (auto path = linkedExecutable(proc, pid, hidden)) return std::string(fileName(*path));
    // Another user's process hides its executable; its comm is still readable.
    return comm(proc, pid);
}

bool runsBrowser(int32_t pid, const std::filesystem::path& proc) {
    return pid > 0 && browserOfProcess(proc, pid).has_value();
}

namespace {

// A number field of /proc/<pid>/stat after the command name (which is in parentheses and may
// itself hold spaces and parentheses): 0 is the state, 1 the parent, 2 the process group, 3
// the session.
std::optional<int32_t> statField(const std::filesystem::path& proc, int32_t pid, int field) {
    const auto stat = readSmallFile(procPath(proc, pid, "stat"), 4096);
    if (!stat) return std::nullopt;
    const size_t nameEnd = stat->rfind(')');
    if (nameEnd == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(nameEnd + 1);  // " S 1234 ..."
    for (int i = 0; i <= field; ++i) {
        if (rest.empty() || rest[0] != ' ') return std::nullopt;
        rest.remove_prefix(1);
        const size_t end = rest.find(' ');
        if (i < field) rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        else rest = rest.substr(0, end);
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int32_t> parentPid(int32_t pid, const std::filesystem::path& proc) { return statField(proc, pid, 1); }

std::optional<int32_t> sessionOf(int32_t pid, const std::filesystem::path& proc) { return statField(proc, pid, 3); }


std::map<std::string, int32_t, std::less<>> soleBrowserProcesses(const std::filesystem::path& proc) {
    struct Process {
        int32_t pid;
        std::optional<int32_t> parent;
    };
    std::map<std::string_view, std::vector<Process>> byBrowser;
    std::error_code error;
    for (std::filesystem::directory_iterator it(proc, error), end; !error && it != end; it.increment(error)) {
        const auto pid = parsePid(it->path().filename().string());
        if (!pid) continue;
        if (const auto browser = browserOfProcess(proc, *pid)) byBrowser[*browser].push_back(Process{*pid, parentPid(*pid, proc)});
    }
    std::map<std::string, int32_t, std::less<>> sole;
    for (const auto& [browser, processes] : byBrowser) {
        std::set<int32_t> pids;
        for (const Process& process : processes) pids.insert(process.pid);
        std::vector<int32_t> tops;
        for (const Process& process : processes) {
            if (!process.parent || !pids.contains(*process.parent)) tops.push_back(process.pid);
        }
        if (tops.size() == 1) sole.emplace(browser, tops.front());
    }
    return sole;
}

namespace {

// Whether the process runs the executable a client named (comm, the fallback when the
// executable is hidden, is cut to 15 characters).
bool runs(const std::filesystem::path& proc, int32_t pid, const std::string& binary) {
    const std::optional<std::string> name = executableName(pid, proc);
    if (!name) return false;
    return *name == binary || (name->size() == 15 && binary.starts_with(*name));
}

// The process that claims to be the client, where the claim can be checked.
std::optional<int32_t> pidFromClaims(const ClientDescription& client, ProcessIndex& processes) {
    const std::filesystem::path& proc = processes.proc();
    const std::optional<std::string>& binary = client.binary;
    const std::optional<int32_t> claimed = parseOptionalPid(client.processId);
    if (!claimed) return std::nullopt;
    // Most clients are not sandboxed: the claimed pid is a process of our own namespace
    // running the client's executable.
    if (binary && namespacePids(proc, *claimed) == std::vector<int32_t>{*claimed} && runs(proc, *claimed, *binary))
        return claimed;

    // A sandboxed client counted in its own namespace: the process whose innermost pid is
    // the claimed one, taken only if it is the only one.
    std::optional<int32_t> found;
    for (const int32_t pid : processes.withInnermostPid(*claimed)) {
        if (binary && !runs(proc, pid, *binary)) continue;
        if (found) return std::nullopt;  // two processes fit: neither is certain
        found = pid;
    }
    return found;
}

}  // namespace

ProcessIndex::ProcessIndex(std::filesystem::path proc) : proc_(std::move(proc)) {}

const std::vector<int32_t>& ProcessIndex::withInnermostPid(int32_t innermostPid) {
    if (!byInnermostPid_) {
        byInnermostPid_.emplace();
        std::error_code error;
        for (std::filesystem::directory_iterator it(proc_, error), end; !error && it != end; it.increment(error)) {
            const auto pid = parsePid(it->path().filename().string());
            if (!pid) continue;
            const std::vector<int32_t> pids = namespacePids(proc_, *pid);
            if (!pids.empty()) (*byInnermostPid_)[pids.back()].push_back(*pid);
        }
    }
    static const std::vector<int32_t> kNone;
    const auto found = byInnermostPid_->find(innermostPid);
    return found == byInnermostPid_->end() ? kNone : found->second;
}

std::optional<int32_t> hostPid(const ClientDescription& client, ProcessIndex& processes) {
    const std::filesystem::path& proc = processes.proc();
    // The server saw this process on its socket: what the client claims does not count then.
    std::optional<int32_t> pid = parseOptionalPid(client.serverPid);
    if (pid && namespacePids(proc, *pid).empty()) return std::nullopt;  // gone since
    if (!pid) pid = pidFromClaims(client, processes);
    // The sandbox named the app; a process that is not that app's is not the client.
    if (pid && client.portalAppId && flatpakAppId(*pid, proc) != client.portalAppId) return std::nullopt;
    return pid;
}

std::optional<int32_t> hostPid(const ClientDescription& client, const std::filesystem::path& proc) {
    ProcessIndex processes(proc);
    return hostPid(client, processes);
}

std::optional<int32_t> holderPid(const ClientDescription& client, ProcessIndex& processes) {
    // A process the server checked and /proc does not show is beyond our pid namespace (the
    // engine in a sandbox of its own sees only that sandbox's processes): the server's word
    // stands. A process /proc shows is checked as any other.
    if (const auto checked = parseOptionalPid(client.serverPid);
        checked && namespacePids(processes.proc(), *checked).empty()) {
        return checked;
    }
    return hostPid(client, processes);
}

std::optional<int32_t> holderPid(const ClientDescription& client, const std::filesystem::path& proc) {
    ProcessIndex processes(proc);
    return holderPid(client, processes);
}

std::optional<std::string> applicationIdentifier(const ClientDescription& client, std::optional<int32_t> hostPid,
                                                 const std::filesystem::path& proc) {
    // What the sandbox says comes before what a sandboxed client says of itself.
    if (client.portalAppId && isValidAppId(*client.portalAppId)) return client.portalAppId;
    if (hostPid) {
        if (auto flatpak = flatpakAppId(*hostPid, proc)) return flatpak;
        if (auto program = snapBrowserProgram(proc, *hostPid)) return program;
    }
    if (client.applicationId) return client.applicationId;
    return client.binary;
}

}  // namespace quillo::process_identity
