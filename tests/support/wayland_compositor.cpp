/*
 * Starts a headless sway for window tests, opens foot terminals on it and takes it down again.
 * start() makes a private runtime directory, launches sway, waits for its socket to appear there,
 * points WAYLAND_DISPLAY at it and lets one window come and go. The directory also holds the
 * configuration, logs, title FIFOs and copied executables, so stop() clears up by deleting it, and
 * logs must be read before then. Commands go through asCompositorUser, which switches away from
 * root where needed and replaces the environment.
 */
#include "support/wayland_compositor.h"

#include "support/failure_report.h"
#include "platform/linux/monitor_backends.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kUser = "quillo-wayland";

// Runs a command to its end; its exit status, or -1.
int runToEnd(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) return -1;
    int status = 0;
    // A command ended by a signal has no exit status and counts as -1 too.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The tests' ordinary user, made on first use. Several test binaries may ask at once: one
// of them makes it, the others find it.
std::pair<uid_t, gid_t> compositorUser() {
    if (!getpwnam(kUser)) {
        // The exit status is not used: useradd also fails when another process has just made the
        // user, and the lookup below settles the matter.
        runToEnd({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                  "/usr/sbin/nologin", "--user-group", kUser});
    }
    const passwd* user = getpwnam(kUser);
    if (!user) throw std::runtime_error(std::string("cannot make the user ") + kUser);
    return {user->pw_uid, user->pw_gid};
}

}  // namespace

WaylandCompositor::Window::~Window() {
    // The program goes while the FIFO still has a writer; closing that first would give the
    // shell's read an end of file and end its loop.
    program_.reset();
    ::close(titles_);
}

// The newline is what ends the shell's read, so a title holding one would become two titles. True
// means that the line is in the FIFO, not that the window shows it yet.
bool WaylandCompositor::Window::setTitle(const std::string& title) {
    const std::string line = title + "\n";
    return ::write(titles_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

WaylandCompositor::~WaylandCompositor() { stop(); }

std::vector<std::string> WaylandCompositor::asCompositorUser(std::vector<std::string> arguments) const {
    std::vector<std::string> command;
    // setpriv and env each replace themselves with the command that follows them, so the process
    // ends up being sway or foot itself, under the same pid.
    if (uid_) {
        command = {"setpriv", "--reuid=" + std::to_string(*uid_), "--regid=" + std::to_string(*gid_), "--clear-groups",
                   "--"};
    }
    // Only what the compositor and its clients need: nothing of the tests' own servers.
    const std::vector<std::string> environment = {
        "env", "-i", "PATH=/usr/bin:/bin", "HOME=" + directory_, "XDG_RUNTIME_DIR=" + directory_,
        "XDG_CACHE_HOME=" + directory_ + "/cache", "LANG=C.UTF-8",
        "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"};
    command.insert(command.end(), environment.begin(), environment.end());
    // Its clients find the compositor by name in the runtime directory.
    if (!socket_.empty()) command.push_back("WAYLAND_DISPLAY=" + fs::path(socket_).filename().string());
    // env reads NAME=value words up to the first other word, so the command has to come after all
    // of them.
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

void WaylandCompositor::start() {
    if (sway_) return;
    if (geteuid() == 0) std::tie(uid_, gid_) = compositorUser();
    char pattern[] = "/tmp/quillo-wayland-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot make the compositor's runtime directory");
    directory_ = pattern;  // mode 0700
    std::ofstream(directory_ + "/sway.conf") << "output HEADLESS-1 resolution 1280x720\nxwayland disable\n";
    // Done before sway runs, as it creates its socket in here under that user.
    if (uid_ && ::chown(directory_.c_str(), *uid_, *gid_) != 0) {
        stop();
        throw std::runtime_error("cannot hand the runtime directory to " + std::string(kUser));
    }

    sway_ = std::make_unique<SpawnedProgram>(asCompositorUser({"sway", "-c", directory_ + "/sway.conf"}),
                                             SpawnedProgram::Options{.errorLog = directory_ + "/sway.log"});
    // sway names its socket wayland-1, or the next free number, once it listens.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (socket_.empty()) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(directory_, error)) {
            const std::string name = entry.path().filename().string();
            // wayland-1 passes this test, its lock file wayland-1.lock does not.
            if (name.starts_with("wayland-") && !name.ends_with(".lock") && entry.is_socket()) socket_ = entry.path();
        }
        if (!socket_.empty()) break;
        // A sway that has exited ends the wait at once instead of after the full 15 seconds.
        if (std::chrono::steady_clock::now() > deadline || !sway_->isRunning()) {
            // Read before stop() deletes the logs.
            const std::string log = diagnostics();
            stop();
            throw std::runtime_error("sway did not come up\n" + log);
        }
        std::this_thread::sleep_for(20ms);
    }
    if (const char* previous = std::getenv("WAYLAND_DISPLAY")) savedDisplay_ = previous;
    setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
    // From here on stop() has a variable to restore; a start that fails earlier leaves the
    // environment alone.
    displaySet_ = true;
    awaitFirstWindow();
}

// The first window on a machine may take a while to show (its terminal's first run, on a
// loaded machine): that time belongs to the compositor's start, not to a test's wait.
void WaylandCompositor::awaitFirstWindow() {
    const std::shared_ptr<WindowList> list = makeWaylandWindowList();
    const auto windowsShown = [&] {
        const auto windows = list->onScreenWindows();
        return windows ? windows->size() : size_t(0);
    };
    {
        // The end of this block closes the window, and the wait after it is there so that tests
        // begin with an empty screen.
        const auto firstWindow = openWindow("quillo-first-window", "first window");
        if (!eventually([&] { return windowsShown() > 0; }, 60s)) {
            const std::string log = diagnostics();
            stop();
            throw std::runtime_error("no window showed on sway within a minute\n" + log);
        }
    }
    eventually([&] { return windowsShown() == 0; });
}

void WaylandCompositor::stop() {
    // A process held by SIGSTOP does not act on SIGTERM until it continues, so it is thawed while
    // sway_ still holds its pid.
    thaw();
    sway_.reset();
    if (displaySet_) {
        if (savedDisplay_) setenv("WAYLAND_DISPLAY", savedDisplay_->c_str(), 1);
        else unsetenv("WAYLAND_DISPLAY");
        displaySet_ = false;
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        // The overload with an error code reports failures instead of throwing them, which matters
        // because the destructor comes through here.
        fs::remove_all(directory_, ignored);
        directory_.clear();
    }
    socket_.clear();
}

std::unique_ptr<WaylandCompositor::Window> WaylandCompositor::openWindow(const std::string& appId,
                                                                         const std::string& title,
                                                                         const std::optional<std::string>& executable) {
    // Numbers only go up, so the file names of a closed window are not used again, and
    // diagnostics() can find the logs by counting.
    const std::string number = std::to_string(++windows_);
    const std::string fifo = directory_ + "/titles-" + number;
    if (::mkfifo(fifo.c_str(), 0600) != 0 || (uid_ && ::chown(fifo.c_str(), *uid_, *gid_) != 0)) {
        throw std::runtime_error("cannot make " + fifo);
    }
    // Open for reading too, so that neither end waits for the other.
    const int titles = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (titles < 0) throw std::runtime_error("cannot open " + fifo);
    std::string program = "foot";
    if (executable) {
        // Each copy gets a directory of its own, such as 3/editor for the third window, so two
        // windows may share a name.
        program = directory_ + "/" + number + "/" + *executable;
        fs::create_directories(fs::path(program).parent_path());
        fs::copy_file("/usr/bin/foot", program);
        if (uid_) {
            // Mode 0711: the compositor's user can reach the program inside, though root owns the
            // directory.
            fs::permissions(fs::path(program).parent_path(), fs::perms::owner_all | fs::perms::group_exec |
                                                                 fs::perms::others_exec);
        }
    }
    // Until the Window exists nothing else owns the descriptor, so a failure in here has to close
    // it.
    try {
        // The FIFO's path follows the script and so becomes its $0. IFS= and -r keep the blanks
        // and backslashes of a title as they are.
        auto foot = std::make_unique<SpawnedProgram>(
            asCompositorUser({program, "--app-id", appId, "--title", title, "sh", "-c",
                              R"(while IFS= read -r title; do printf '\033]2;%s\007' "$title"; done < "$0")", fifo}),
            SpawnedProgram::Options{.errorLog = directory_ + "/window-" + number + ".log"});
        return std::make_unique<Window>(std::move(foot), titles);
    } catch (...) {
        ::close(titles);
        throw;
    }
}

std::string WaylandCompositor::diagnostics() const {
    if (directory_.empty()) return {};
    std::vector<fs::path> logs{fs::path(directory_) / "sway.log"};
    for (int window = 1; window <= windows_; ++window) logs.push_back(fs::path(directory_) / ("window-" + std::to_string(window) + ".log"));
    return logTails(logs);
}

void WaylandCompositor::freeze() {
    // The flag makes a second call do nothing. Only sway is stopped; the windows' own processes
    // keep running.
    if (sway_ && !frozen_) {
        ::kill(sway_->pid(), SIGSTOP);
        frozen_ = true;
    }
}

void WaylandCompositor::thaw() {
    if (sway_ && frozen_) {
        ::kill(sway_->pid(), SIGCONT);
        frozen_ = false;
    }
}

}  // namespace quillo::test
