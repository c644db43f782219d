/*
 * Helpers for tests that talk to an engine process in JSON: they build a command, wait for events
 * or ticks under a time limit, and pick values out of the replies. Each wait fixes its deadline
 * once and hands the engine only the time left.
 */
#include "support/e2e.h"

#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

namespace quillo::test {

using json = nlohmann::json;

// Without a directory the session id is ignored. With one, an empty id becomes its last path
// component: "/tmp/rec-1" gives "rec-1".
json command(const std::string& op, const std::filesystem::path& directory, const std::string& sessionId) {
    json line{{"op", op}};
    if (!directory.empty()) {
        line["sessionId"] = sessionId.empty() ? directory.filename().string() : sessionId;
        line["directory"] = directory.string();
    }
    return line;
}

std::optional<json> waitForEventWhere(EngineProcess& engine, const std::string& type,
                                      const std::function<bool(const json&)>& matches, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Events that do not match use up the same limit: after 300 of 1000 ms, the next wait gets
        // 700.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = engine.waitForEvent(type, left);
        if (!event) return std::nullopt;
        if (matches(*event)) return event;
    }
}

std::vector<MicOwner> micOwners(const json& status) {
    std::vector<MicOwner> owners;
    for (const auto& owner : status.value("owners", json::array())) {
        owners.push_back(MicOwner{.pid = owner.value("pid", 0), .bundleId = owner.value("bundleId", "")});
    }
    return owners;
}

std::vector<json> ticksFor(EngineProcess& engine, std::chrono::milliseconds span) {
    std::vector<json> ticks;
    const auto end = std::chrono::steady_clock::now() + span;
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        auto line = engine.readLine(left);
        if (!line) break;
        auto event = json::parse(*line, nullptr, false);
        // An event of another type fails the test but is still kept, and reading goes on.
        EXPECT_EQ(event.value("type", ""), "tick") << *line;
        ticks.push_back(event);
    }
    return ticks;
}

std::chrono::steady_clock::time_point waitUntilHearing(EngineProcess& engine, const char* level) {
    const auto hears = [level](const json& tick) { return tick.value(level, 0.0) > 0; };
    if (!waitForEventWhere(engine, "tick", hears, std::chrono::seconds(30))) {
        ADD_FAILURE() << "never heard: " << level;
    }
    // Taken once the tick has been read, so it lies after the sound began; a timeout also returns
    // the present time, with the failure recorded.
    return std::chrono::steady_clock::now();
}

std::string commandOutput(const std::string& commandLine) {
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(commandLine.c_str(), "r"), pclose);
    std::string text;
    char chunk[4096];
    size_t n;
    while (pipe && (n = fread(chunk, 1, sizeof chunk, pipe.get())) > 0) text.append(chunk, n);
    return text;
}

}  // namespace quillo::test
