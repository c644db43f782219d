// "engine.json": what a session directory says of its recording.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quillo {

struct Manifest {
    std::string id;
    std::string state;  // "recording" or "finalized"
    double startedAt;   // wall clock, seconds since the epoch
    std::optional<std::string> m4aPath;
    std::optional<int64_t> durationMs;
};

// Pretty-printed JSON, every "/" inside strings written as "\/".
std::string encodeManifest(const Manifest& manifest);

// ISO 8601 in UTC with whole seconds and a Z, e.g. 2025-03-01T14:02:09Z.
std::string iso8601(double secondsSinceEpoch);

// Replaces the file atomically (a temporary file in the same directory, then a rename), so
// a crash never leaves a torn manifest. Best effort: failures are ignored.
void writeManifestFile(const std::filesystem::path& file, const Manifest& manifest);

}  // namespace quillo
