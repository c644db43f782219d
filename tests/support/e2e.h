// What the end-to-end tests do alike besides starting their servers: a scratch directory of
// their own (support/scratch_directory.h), the commands the desktop application sends, the
// engine's events read as it writes them (ticks above all), and a tool's output.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/messages.h"
#include "support/engine_process.h"
#include "support/scratch_directory.h"

namespace quillo::test {

// A command line as the desktop application writes it: the op and, where it names a
// directory, the directory and a session identifier (by default the directory's own name).
nlohmann::json command(const std::string& op, const std::filesystem::path& directory = {}, const std::string& sessionId = {});

// The next event of `type` that `matches`, within `limit`; the events before it are read and
// passed over. Nullopt when none comes.
std::optional<nlohmann::json> waitForEventWhere(EngineProcess& engine, const std::string& type,
                                                const std::function<bool(const nlohmann::json&)>& matches,
                                                std::chrono::milliseconds limit = std::chrono::seconds(15));

// The holders a "mic-status" event names.
std::vector<MicOwner> micOwners(const nlohmann::json& status);

// The ticks the engine writes over `span`; any other event fails the test.
std::vector<nlohmann::json> ticksFor(EngineProcess& engine, std::chrono::milliseconds span);

// Waits for the first tick that hears `level` ("micPeak" or "systemPeak"): a fresh stream
// of the sound server may take a moment to deliver anything. Says when it came; fails the
// test when none does.
std::chrono::steady_clock::time_point waitUntilHearing(EngineProcess& engine, const char* level = "micPeak");

// What a shell command line writes to its standard output.
std::string commandOutput(const std::string& commandLine);

}  // namespace quillo::test
