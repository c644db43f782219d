/*
 * Reads the boot-time clock, sleeps on it until an absolute deadline, and separately reads the
 * wall clock as fractional seconds.
 */
#include "dispatch/continuous_clock.h"

#include <algorithm>
#include <cerrno>

#include <time.h>

namespace quillo {

ContinuousClock::time_point ContinuousClock::now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

void sleepContinuously(std::chrono::nanoseconds duration) noexcept {
    using namespace std::chrono;
    timespec deadline{};
    ::clock_gettime(CLOCK_BOOTTIME, &deadline);
    // Adding the current nanoseconds first carries any overflow into tv_sec: 0.7 s plus 1.5 s adds
    // 2 s and leaves 200000000 ns.
    const nanoseconds total = nanoseconds(deadline.tv_nsec) + std::max(duration, nanoseconds::zero());
    deadline.tv_sec += duration_cast<seconds>(total).count();
    deadline.tv_nsec = (total % seconds(1)).count();
    // The deadline is absolute, so restarting after a signal does not lengthen the sleep.
    while (::clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

double wallClockSeconds() noexcept {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quillo
