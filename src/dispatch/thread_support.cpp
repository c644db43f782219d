/*
 * Wraps eventfd, timerfd, poll and thread calls so that the dispatch classes can sleep on
 * descriptors and be woken through them. A waiter blocks in poll, then reads the descriptor to
 * clear it; that read does not block, and yields 0 when nothing was pending. Failures to create,
 * arm or poll throw PlatformError, while signalling, naming and lowering a priority are noexcept
 * and report nothing.
 */
#include "dispatch/thread_support.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "base/platform_error.h"

namespace quillo::dispatch_detail {

namespace {

PlatformError errnoError(const char* what, int errnum) {
    return PlatformError(std::string(what) + ": " + std::generic_category().message(errnum));
}

// Splits into whole seconds and a remainder below one second, as timespec requires: 1.5 s becomes
// 1 and 500000000. The caller clamps negative durations first.
timespec toTimespec(std::chrono::nanoseconds duration) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this check a self-move would close the descriptor yet keep its number, to be closed
    // again by the destructor.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor makeEventFd() {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) throw errnoError("eventfd", errno);
    return FileDescriptor(fd);
}

void signalEventFd(int fd) noexcept {
    const std::uint64_t one = 1;
    // Only a counter overflow could fail here, and a full counter is as good as a wake-up.
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::uint64_t drainEventFd(int fd) noexcept {
    std::uint64_t count = 0;
    // One read returns the whole counter and resets it, so three signals drain as a single 3.
    while (::read(fd, &count, sizeof count) < 0) {
        if (errno != EINTR) return 0;
    }
    return count;
}

FileDescriptor makeTimerFd(std::chrono::nanoseconds first, std::chrono::nanoseconds period) {
    FileDescriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (timer.get() < 0) throw errnoError("timerfd_create", errno);
    itimerspec spec{};
    spec.it_value = toTimespec(std::max(first, std::chrono::nanoseconds(1)));
    spec.it_interval = toTimespec(std::max(period, std::chrono::nanoseconds(0)));
    // The timer is already owned here, so throwing also closes it.
    if (::timerfd_settime(timer.get(), 0, &spec, nullptr) < 0) throw errnoError("timerfd_settime", errno);
    return timer;
}

std::uint64_t readTimerFd(int fd) noexcept {
    // A timerfd read has the same shape as an eventfd read: an eight-byte count, cleared by
    // reading.
    return drainEventFd(fd);
}

bool waitReadable(int first, int second) {
    pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        // When both are ready the first wins, so a cancel event passed there beats a timer that
        // expired meanwhile.
        if (ready > 0) return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        if (ready < 0 && errno != EINTR) throw errnoError("poll", errno);
    }
}

void waitReadableFor(int fd, int timeoutMilliseconds) {
    pollfd descriptor{fd, POLLIN, 0};
    // A timeout makes poll return 0, which ends the loop just as readiness does; the caller is not
    // told which.
    while (::poll(&descriptor, 1, timeoutMilliseconds) < 0) {
        if (errno != EINTR) throw errnoError("poll", errno);
    }
}

void nameCurrentThread(const std::string& name) noexcept {
    ::pthread_setname_np(::pthread_self(), name.substr(0, 15).c_str());
}

void applyPriority(Priority priority) noexcept {
    int niceness = 0;
    switch (priority) {
    // Returns before setpriority, so the thread keeps the nice value it inherited.
    case Priority::userInitiated: return;
    case Priority::utility: niceness = 5; break;
    case Priority::background: niceness = 10; break;
    }
    // On Linux the nice value belongs to the thread, addressed by its kernel id. Failing to
    // lower a priority is harmless, so the result is ignored.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), niceness);
}

std::thread startThread(std::function<void()> body) {
    try {
        return std::thread(std::move(body));
    } catch (const std::system_error& error) {
        throw PlatformError(std::string("Could not start a thread: ") + error.what());
    }
}

}  // namespace quillo::dispatch_detail
