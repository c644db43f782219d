/*
 * Starts a binary with pipes on its standard descriptors and turns what it writes into lines and
 * JSON events, each wait bounded by a deadline. Output flows one way: fill moves bytes from the
 * pipe into pending_, readLine cuts lines from it, and waitForEvent and readAll are built on
 * readLine. status_ is set once waitForExit has reaped the child; from then on the pid is neither
 * signalled nor waited for again, and standardError may read to the end of the pipe.
 */
#include "support/engine_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

extern char** environ;

namespace quillo::test {

namespace {

// The stacks of every thread of a running process, through gdb when the machine has it; a
// test that gives up on an engine that still runs then shows where the engine was.
std::string threadStacks(pid_t pid) {
    // The time limit keeps a stuck gdb from hanging the test run. Its error output joins the pipe,
    // so that grep drops that too and keeps only thread headings and stack frames; without gdb the
    // text is empty.
    const std::string command = "timeout 60 gdb -p " + std::to_string(pid) +
                                " -batch -nx -ex 'thread apply all bt' 2>&1 | grep -E '^(Thread|#)'";
    std::unique_ptr<FILE, int (*)(FILE*)> output(popen(command.c_str(), "r"), pclose);
    std::string text;
    char chunk[4096];
    size_t n;
    while (output && (n = fread(chunk, 1, sizeof chunk, output.get())) > 0) text.append(chunk, n);
    return text;
}

}  // namespace

EngineProcess::EngineProcess(std::vector<std::string> arguments, std::string binary)
    : EngineProcess(std::move(arguments), std::move(binary), {}) {}

EngineProcess::EngineProcess(std::vector<std::string> arguments, std::vector<int> closedDescriptors)
    : EngineProcess(std::move(arguments), QUILLO_BINARY, closedDescriptors) {}

EngineProcess::EngineProcess(std::vector<std::string> arguments, std::string binary,
                             const std::vector<int>& closedDescriptors) {
    int in[2], out[2], err[2];
    // Close-on-exec leaves the child only the copies made by dup2 below. If it inherited in[1] as
    // well, it would hold its own input open and never see the end that closeInput signals.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // File actions run in the order they were added, so the closes must follow the dup2 calls,
    // which would otherwise open the same descriptors again.
    for (int fd : closedDescriptors) posix_spawn_file_actions_addclose(&actions, fd);
    // The pointers lead into the by-value parameters, which outlive the spawn; posix_spawn needs
    // the list to end with a null pointer.
    std::vector<char*> argv{binary.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const int result = posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    // The parent's copies of the child's ends go too: while out[1] or err[1] stayed open here,
    // reading would never reach the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    input_ = in[1];
    output_ = out[0];
    error_ = err[0];
    if (result != 0) throw std::runtime_error("posix_spawn " + binary + " failed");
    // Makes a write to an engine that has gone fail with EPIPE, which send handles, instead of
    // ending the whole test process.
    signal(SIGPIPE, SIG_IGN);
}

EngineProcess::~EngineProcess() {
    // A failed test shows what the engine was doing, so that one red run says why.
    const bool failed = ::testing::Test::HasFailure();
    // A limit of zero checks just once. If the engine has already ended, this also records its
    // status, so the kill below is skipped.
    if (failed && !status_ && pid_ > 0 && !waitForExit(std::chrono::milliseconds(0))) {
        std::fprintf(stderr, "--- the engine (pid %d) still runs; its threads:\n%s", int(pid_), threadStacks(pid_).c_str());
    }
    // The blocking waitpid reaps the child, which would otherwise stay a zombie until the test
    // process ends.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (failed && !transcript_.empty()) {
        std::string lines;
        for (const auto& line : transcript_) lines += "  " + line + "\n";
        std::fprintf(stderr, "--- the engine's last events, ticks left out:\n%s", lines.c_str());
    }
    if (failed && error_ >= 0) {
        // After the kill above status_ is still unset, so this reads only what the pipe already
        // holds and no exit status is printed.
        const std::string errors = standardError();
        if (!errors.empty()) std::fprintf(stderr, "--- the engine's standard error:\n%s\n", errors.c_str());
        if (status_) std::fprintf(stderr, "--- the engine's exit status: %d\n", *status_);
    }
    for (int fd : {input_, output_, error_}) {
        if (fd >= 0) ::close(fd);
    }
}

void EngineProcess::send(const std::string& line) {
    const std::string text = line + "\n";
    // A pipe may take only part of the text: if 6 of 10 bytes go out, the next round writes the
    // other 4 from offset 6.
    for (size_t offset = 0; offset < text.size();) {
        const ssize_t n = ::write(input_, text.data() + offset, text.size() - offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the engine has gone
        offset += size_t(n);
    }
}

void EngineProcess::closeInput() {
    if (input_ >= 0) ::close(input_);
    // Keeps the destructor from closing a number that may belong to another descriptor by then.
    input_ = -1;
}

// At most one poll and one read. False means that the output ended, the deadline passed or the
// poll failed; only the first is remembered, in outputEnded_.
bool EngineProcess::fill(std::chrono::steady_clock::time_point deadline) {
    if (outputEnded_) return false;
    // The cast drops fractions, so 0.6 ms left counts as none.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd descriptor{output_, POLLIN, 0};
    if (poll(&descriptor, 1, int(left.count())) <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof chunk);
    if (n <= 0) {
        outputEnded_ = true;
        return false;
    }
    pending_.append(chunk, size_t(n));
    return true;
}

// Looks in pending_ before the clock, so a line already read is returned even with a limit of zero
// or less. Text without a newline stays buffered: "a\nb" yields "a", and "b" waits for the rest of
// its line.
std::optional<std::string> EngineProcess::readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto end = pending_.find('\n');
        if (end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // A plain text match, which relies on JSON written without a space after the colon.
            // Ticks are still returned; they are just kept from pushing other events out of the 30
            // lines remembered.
            if (line.find("\"type\":\"tick\"") == std::string::npos) {
                transcript_.push_back(line);
                if (transcript_.size() > 30) transcript_.pop_front();
            }
            return line;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::optional<nlohmann::json> EngineProcess::waitForEvent(const std::string& type, std::chrono::milliseconds limit,
                                                          std::vector<nlohmann::json>* skipped) {
    // One deadline covers all the lines, so a steady stream of other events cannot prolong the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto line = readLine(left);
        if (!line) return std::nullopt;
        // With exceptions off, a line that is not JSON becomes a discarded value, which is no
        // object and therefore counts as skipped.
        auto event = nlohmann::json::parse(*line, nullptr, false);
        if (event.is_object() && event.value("type", "") == type) return event;
        if (skipped) skipped->push_back(event);
    }
}

std::vector<std::string> EngineProcess::readAll(std::chrono::milliseconds limit) {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Stops at the limit as well as at the end of output, and the caller cannot tell which from
    // the result.
    while (auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) {
        lines.push_back(*line);
    }
    return lines;
}

std::string EngineProcess::standardError() {
    std::string text;
    char chunk[4096];
    const int flags = fcntl(error_, F_GETFL);
    // While no exit is recorded, an empty pipe would block the read, so it is made to fail instead
    // and the loop ends with what was there. What is read is consumed: a second call returns only
    // newer text.
    if (!status_) fcntl(error_, F_SETFL, flags | O_NONBLOCK);
    ssize_t n;
    while ((n = ::read(error_, chunk, sizeof chunk)) > 0) text.append(chunk, size_t(n));
    fcntl(error_, F_SETFL, flags);
    return text;
}

std::optional<int> EngineProcess::waitForExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit code is kept as it is; a signal is added to 128 as shells do, so SIGKILL (9)
            // gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Checked after waitpid, so that even a limit of zero gets one try.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void EngineProcess::kill(int signal) {
    // Once the child is reaped, the system may give its pid to another process.
    if (!status_) ::kill(pid_, signal);
}

}  // namespace quillo::test
