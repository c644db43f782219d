#include "core/line_io.h"

#include <cerrno>
#include <mutex>
#include <string_view>

#include <poll.h>
#include <unistd.h>

namespace quillo {

namespace {

constexpr size_t kReadChunkBytes = 64 * 1024;

// The one lock every event line is written under. Created on first use and never
// destroyed, so a thread still writing while the process ends never meets a dead mutex.
std::mutex& outputLock() {
    static auto* lock = new std::mutex;
    return *lock;
}

// write(2) until every byte is out: partial writes continue, EINTR retries, a non-blocking
// descriptor waits until writable. Any other error gives up silently; nobody can be told.
void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written > 0) {
            bytes.remove_prefix(static_cast<size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd writable{.fd = fd, .events = POLLOUT, .revents = 0};
            while (::poll(&writable, 1, -1) < 0 && errno == EINTR) {
            }
        } else {
            return;
        }
    }
}

}  // namespace

bool LineReader::fill() {
    if (endOfInput_) return false;
    // Drop the lines already returned, so the buffer holds at most one line and one chunk.
    if (lineStart_ > 0) {
        buffer_.erase(0, lineStart_);
        lineStart_ = 0;
    }
    const size_t used = buffer_.size();
    buffer_.resize(used + kReadChunkBytes);
    ssize_t received;
    for (;;) {
        received = ::read(fd_, buffer_.data() + used, kReadChunkBytes);
        if (received >= 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        // A parent may hand us a non-blocking descriptor: nothing to read yet is not the
        // end of input, so wait until there is.
        pollfd readable{.fd = fd_, .events = POLLIN, .revents = 0};
        int ready;
        while ((ready = ::poll(&readable, 1, -1)) < 0 && errno == EINTR) {
        }
        if (ready < 0) break;  // cannot wait: taken as the end of input
    }
    buffer_.resize(used + static_cast<size_t>(received > 0 ? received : 0));
    if (received <= 0) {
        endOfInput_ = true;
        return false;
    }
    return true;
}

std::optional<std::string> LineReader::readLine() {
    // Finish dropping an over-long line handed out earlier: everything up to its line feed.
    while (skippingLongLine_) {
        const size_t feed = buffer_.find('\n', lineStart_);
        if (feed != std::string::npos) {
            lineStart_ = feed + 1;
            skippingLongLine_ = false;
            break;
        }
        buffer_.clear();
        lineStart_ = 0;
        if (!fill()) return std::nullopt;
    }

    const auto take = [this](size_t end, size_t next) {
        std::string line;
        if (end - lineStart_ <= kMaxLineBytes) line.assign(buffer_, lineStart_, end - lineStart_);
        lineStart_ = next;
        scanned_ = 0;
        return line;
    };

    for (;;) {
        const size_t feed = buffer_.find('\n', lineStart_ + scanned_);
        if (feed != std::string::npos) {
            size_t end = feed;
            if (end > lineStart_ && buffer_[end - 1] == '\r') --end;
            return take(end, feed + 1);
        }
        scanned_ = buffer_.size() - lineStart_;
        // A carriage return at the end may still turn out to be part of the terminator.
        const size_t lineSoFar = scanned_ > 0 && buffer_.back() == '\r' ? scanned_ - 1 : scanned_;
        if (lineSoFar > kMaxLineBytes) {
            buffer_.clear();
            lineStart_ = 0;
            scanned_ = 0;
            skippingLongLine_ = true;
            return std::string();
        }
        if (!fill()) {
            if (lineStart_ == buffer_.size()) return std::nullopt;
            return take(buffer_.size(), buffer_.size());
        }
    }
}

namespace LineIO {

std::optional<IncomingCommand> readCommand(LineReader& reader) {
    const auto line = reader.readLine();
    if (!line || line->empty()) return std::nullopt;
    return decodeCommand(*line);
}

void write(const OutgoingEvent& event) { write(event, STDOUT_FILENO); }

void write(const OutgoingEvent& event, int fd) {
    auto line = encodeEvent(event);
    if (!line) return;
    // The line is finished before the lock is taken; the lock covers only its write. One
    // write(2) per line goes straight to the descriptor: nothing waits in a buffer.
    line->push_back('\n');
    std::lock_guard hold(outputLock());
    writeAll(fd, *line);
}

}  // namespace LineIO
}  // namespace quillo
