// The only way protocol lines cross standard input and standard output.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/messages.h"

namespace quillo {

// Reads lines from a file descriptor: the terminator ("\n" or "\r\n") removed, a last line
// without a terminator returned like any other. A line longer than the limit comes back
// as an empty line (which never decodes) as soon as the limit is passed, without waiting
// for its end; the rest of it is dropped. So no input can exhaust memory.
class LineReader {
public:
    static constexpr size_t kMaxLineBytes = 1 << 20;
    explicit LineReader(int fd) : fd_(fd) {}
    // nullopt at end of input with nothing left to read.
    std::optional<std::string> readLine();

private:
    // Reads one more chunk into the buffer; false at end of input (or on a read error).
    bool fill();

    int fd_;
    std::string buffer_;
    size_t lineStart_ = 0;  // where the unread part of buffer_ begins
    size_t scanned_ = 0;    // bytes from lineStart_ known to hold no line feed
    bool endOfInput_ = false;
    bool skippingLongLine_ = false;  // the rest of an over-long line is still to be dropped
};

namespace LineIO {

// One command from the reader (standard input in the process: the control loop owns that
// reader, since its buffer must last from one line to the next); nullopt on end of input,
// an empty line or a line that does not decode.
std::optional<IncomingCommand> readCommand(LineReader& reader);

// Encodes outside the lock, then writes the line and flushes under the one output lock.
// An event that cannot be encoded is dropped without a trace.
void write(const OutgoingEvent& event);
// The same to another descriptor (tests).
void write(const OutgoingEvent& event, int fd);

}  // namespace LineIO
}  // namespace quillo
