/*
 * Reads each log from start to end through a sliding window of lines and joins what remains into
 * one report.
 */
#include "support/failure_report.h"

#include <deque>
#include <fstream>

namespace quillo::test {

std::string lastLinesOf(const std::filesystem::path& file, size_t lines) {
    std::ifstream in(file);
    std::deque<std::string> last;
    for (std::string line; std::getline(in, line);) {
        last.push_back(std::move(line));
        // With `lines` 2, reading a, b, c drops a; with 0 nothing is kept. A missing file yields
        // no lines at all.
        if (last.size() > lines) last.pop_front();
    }
    std::string text;
    for (const auto& line : last) text += line + "\n";
    return text;
}

std::string logTails(const std::vector<std::filesystem::path>& logs, size_t lines) {
    std::string report;
    for (const auto& log : logs) {
        const std::string tail = lastLinesOf(log, lines);
        if (!tail.empty()) report += "--- " + log.filename().string() + " (last lines)\n" + tail;
    }
    return report;
}

}  // namespace quillo::test
