/*
 * Starts a program with posix_spawnp, its standard streams redirected and a process group of its
 * own, and looks after it until it is reaped. The constructor leaves the parent only the read end
 * of the output pipe, which readLine() drains through pending_. isRunning() and terminate() both
 * may reap the child, and share reaped_ so that its pid is not used again afterwards.
 */
#include "support/spawned_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillo::test {

using namespace std::chrono_literals;

SpawnedProgram::SpawnedProgram(std::vector<std::string> arguments, Options options) {
    if (arguments.empty()) throw std::runtime_error("no program to start");
    int output[2] = {-1, -1};
    if (options.captureOutput && pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.captureOutput) {
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.errorLog.empty()) {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, options.errorLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    }
    // dup2 onto another number clears close-on-exec; the one given may be 3 already.
    int passed = -1;
    if (options.descriptor3 >= 0) {
        passed = fcntl(options.descriptor3, F_DUPFD_CLOEXEC, 10);
        // These actions run in the order they were added. Should output[1] itself be number 3, it
        // has already been copied to 1 before this replaces it.
        posix_spawn_file_actions_adddup2(&actions, passed, 3);
    }
    // Its own process group (a new session has one too), so a program that starts helpers of
    // its own can be ended whole.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, options.ownSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
    // Group 0 means the child's own pid becomes the group id, which is what lets terminate()
    // signal the group as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);

    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int result = posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (passed >= 0) ::close(passed);
    // With the parent's write end closed, readLine() can see the end of the output once the
    // program's side is closed.
    if (options.captureOutput) {
        ::close(output[1]);
        output_ = output[0];
    }
    if (result != 0) {
        // The destructor does not run when the constructor throws, so the read end is closed here.
        if (output_ >= 0) ::close(output_);
        throw std::runtime_error("could not start " + arguments[0]);
    }
}

SpawnedProgram::~SpawnedProgram() {
    terminate();
    if (output_ >= 0) ::close(output_);
}

std::optional<std::string> SpawnedProgram::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Buffered lines come first, even when no time is left. After a read of "a\nb" this
        // returns "a" and keeps "b" until its newline arrives; an unfinished last line is not
        // returned.
        if (const size_t newline = pending_.find('\n'); newline != std::string::npos) {
            std::string line = pending_.substr(0, newline);
            pending_.erase(0, newline + 1);
            return line;
        }
        if (output_ < 0) return std::nullopt;
        // Rounded up, so 0.4 ms left still waits 1 ms instead of counting as expired.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms) return std::nullopt;
        pollfd descriptor{output_, POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[512];
        const ssize_t got = ::read(output_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        pending_.append(chunk, static_cast<size_t>(got));
    }
}

bool SpawnedProgram::isRunning() {
    if (reaped_) return false;
    // WNOHANG returns 0 while the child runs; getting the pid back means this very call has reaped
    // it.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void SpawnedProgram::terminate() {
    if (reaped_ || pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    // 100 tries 20 ms apart give the program about two seconds to end by itself.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            reaped_ = true;
            return;
        }
        std::this_thread::sleep_for(20ms);
    }
    ::kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
}

}  // namespace quillo::test
