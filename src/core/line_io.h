// The only way protocol lines cross standard input and standard output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/messages.h"

namespace quillo {

// Reads lines from a file descriptor: the terminator ("\n" or "\r\n") removed, a last line
// without a terminator returned like any other. A line longer than the limit is returned
// as one that cannot decode, so no input can exhaust memory.
class LineReader {
public:
    static constexpr size_t kMaxLineBytes = 1 << 20;
    explicit LineReader(int fd) : fd_(fd) {}
    // nullopt at end of input with nothing left to read.
    std::optional<std::string> readLine();

private:
    int fd_;
    std::string buffer_;
    size_t scanned_ = 0;
    bool endOfInput_ = false;
};

namespace LineIO {

// One command from standard input; nullopt on end of input, an empty line or a line that
// does not decode.
std::optional<IncomingCommand> readCommand();
// Same rules, from any reader (tests).
std::optional<IncomingCommand> readCommand(LineReader& reader);

// Encodes outside the lock, then writes the line and flushes under the one output lock.
// An event that cannot be encoded is dropped without a trace.
void write(const OutgoingEvent& event);
// The same to another descriptor (tests).
void write(const OutgoingEvent& event, int fd);

}  // namespace LineIO
}  // namespace quillo
