// The real quillo-capture binary as a child process, driven through its pipes the way the
// desktop application drives it.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillo::test {

class EngineProcess {
public:
    explicit EngineProcess(std::vector<std::string> arguments = {}, std::string binary = QUILLO_BINARY);
    // The engine starts with these of its standard descriptors (0 to 2) closed, as a
    // careless parent may start it; the others are the pipes as usual.
    EngineProcess(std::vector<std::string> arguments, std::vector<int> closedDescriptors);
    // Kills the engine if it still runs.
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Writes one line (a newline is appended).
    void send(const std::string& line);
    void send(const nlohmann::json& command) { send(command.dump()); }
    void closeInput();

    // The next stdout line, or nullopt at end of output or when `limit` passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Reads events until one of `type` arrives (the ones before it are kept in `skipped`).
    std::optional<nlohmann::json> waitForEvent(const std::string& type,
                                               std::chrono::milliseconds limit = std::chrono::seconds(15),
                                               std::vector<nlohmann::json>* skipped = nullptr);
    // Every stdout line until the engine closes its output.
    std::vector<std::string> readAll(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // All of stderr once the engine has ended.
    std::string standardError();

    // Exit status, or nullopt when the engine did not end within `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(15));
    void kill(int signal);

private:
    EngineProcess(std::vector<std::string> arguments, std::string binary, const std::vector<int>& closedDescriptors);
    bool fill(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int error_ = -1;
    std::string pending_;
    std::deque<std::string> transcript_;  // the last lines read but ticks, shown when a test fails
    bool outputEnded_ = false;
    std::optional<int> status_;
};

}  // namespace quillo::test
