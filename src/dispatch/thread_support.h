// Small OS pieces the dispatch classes share: an owned file descriptor, eventfd and
// timerfd helpers, thread naming and priority. Internal to the dispatch library.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "dispatch/work_queue.h"

namespace quillo::dispatch_detail {

// Owns one file descriptor and closes it once.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }

private:
    int fd_ = -1;
};

// A non-blocking eventfd, used as a level-triggered flag or a wake-up counter.
FileDescriptor makeEventFd();
// Adds one to the eventfd's counter; never blocks.
void signalEventFd(int fd) noexcept;
// Reads and clears the counter; returns 0 when it was already clear.
std::uint64_t drainEventFd(int fd) noexcept;

// A non-blocking timerfd on the continuous clock, first expiring after `first` (at least
// one nanosecond, since zero would disarm it) and then every `period` (zero: once).
FileDescriptor makeTimerFd(std::chrono::nanoseconds first, std::chrono::nanoseconds period);
// Number of expirations since the last read; 0 when none.
std::uint64_t readTimerFd(int fd) noexcept;

// Blocks until one of the two descriptors is readable. Returns true when `first` is.
// Pass -1 for a descriptor to ignore.
bool waitReadable(int first, int second);
// Blocks until `fd` is readable or `timeoutMilliseconds` pass (-1: no limit).
void waitReadableFor(int fd, int timeoutMilliseconds);

// Names the calling thread (the kernel keeps 15 characters).
void nameCurrentThread(const std::string& name) noexcept;
// Lowers the calling thread's scheduling priority to match `priority`.
void applyPriority(Priority priority) noexcept;

// Starts a thread, turning a failure into a PlatformError.
std::thread startThread(std::function<void()> body);

}  // namespace quillo::dispatch_detail
