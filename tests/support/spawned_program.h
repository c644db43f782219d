// A helper program a test starts (an X server, a window, a recorder, a media player),
// ended and reaped when the object goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillo::test {

class SpawnedProgram {
public:
    struct Options {
        // Read the program's standard output through readLine(); otherwise it goes to /dev/null.
        bool captureOutput = false;
        // Passed to the program as its file descriptor 3 (for "-displayfd 3", "--print-address=3").
        int descriptor3 = -1;
        // A session of its own, as an application the user started, not a helper of this
        // process (whose sounds an engine run by this process leaves out).
        bool ownSession = false;
        // Standard error is appended to this file; otherwise it goes to /dev/null.
        std::string errorLog = {};
    };

    // Looks the program up in PATH unless it contains a slash. Throws std::runtime_error
    // when it cannot be started.
    explicit SpawnedProgram(std::vector<std::string> arguments, Options options);
    explicit SpawnedProgram(std::vector<std::string> arguments) : SpawnedProgram(std::move(arguments), Options{}) {}
    // SIGTERM, then SIGKILL if it lingers; always reaped.
    ~SpawnedProgram();
    SpawnedProgram(const SpawnedProgram&) = delete;
    SpawnedProgram& operator=(const SpawnedProgram&) = delete;

    pid_t pid() const { return pid_; }
    // One line of standard output without its newline; nullopt at its end or after `limit`.
    std::optional<std::string> readLine(std::chrono::milliseconds limit);
    // Ends the program (SIGTERM, then SIGKILL after a grace time) and reaps it.
    void terminate();
    bool isRunning();

private:
    pid_t pid_ = -1;
    int output_ = -1;
    std::string pending_;
    bool reaped_ = false;
};

}  // namespace quillo::test
