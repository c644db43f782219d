// What a failing end-to-end test prints to explain itself: the last lines of the logs of the
// servers and clients it ran.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quillo::test {

// The last `lines` lines of a file, or nothing when it is missing or empty.
std::string lastLinesOf(const std::filesystem::path& file, size_t lines = 20);

// Each non-empty log, headed by its name: "--- <name>" and its last lines.
std::string logTails(const std::vector<std::filesystem::path>& logs, size_t lines = 20);

}  // namespace quillo::test
