// The Wayland window list when libwayland cannot set its connection up, which happens only
// when it cannot allocate: calloc refuses on cue here, and close is watched, both replaced
// for this executable alone. libwayland closes the socket it was handed when it fails; the
// list must not close it again (by then the number may be another thread's new descriptor).
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "platform/linux/monitor_backends.h"
#include "support/scoped_environment.h"
#include "support/scratch_directory.h"

// The sanitizers keep calloc and close to themselves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUILLO_REPLACES_CALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QUILLO_REPLACES_CALLOC 0
#endif
#endif
#ifndef QUILLO_REPLACES_CALLOC
#define QUILLO_REPLACES_CALLOC 1
#endif

#if QUILLO_REPLACES_CALLOC
namespace {
thread_local int refusedCallocs = 0;
thread_local bool watchingCloses = false;
thread_local std::array<int, 64> closed{};
thread_local size_t closedCount = 0;
}  // namespace

extern "C" void* __libc_calloc(size_t count, size_t size);

extern "C" void* calloc(size_t count, size_t size) {
    if (refusedCallocs > 0) {
        --refusedCallocs;
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(count, size);
}

extern "C" int close(int fd) {
    if (watchingCloses && closedCount < closed.size()) closed[closedCount++] = fd;
    return static_cast<int>(::syscall(SYS_close, fd));
}
#endif

namespace quillo::test {
namespace {

TEST(WaylandConnection, SocketIsClosedOnceWhenLibwaylandCannotSetTheConnectionUp) {
#if !QUILLO_REPLACES_CALLOC
    GTEST_SKIP() << "a sanitizer build keeps calloc and close to itself";
#else
    // A compositor's socket that takes connections: libwayland fails before it says a word.
    const ScratchDirectory scratch;
    const std::string path = (scratch.path() / "wayland-test").string();
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, 4), 0);
    ScopedEnvironment environment;
    environment.set("WAYLAND_DISPLAY", path);

    const auto list = makeWaylandWindowList();
    closedCount = 0;
    watchingCloses = true;
    refusedCallocs = 1;  // libwayland's first allocation: its display
    const auto windows = list->onScreenWindows();
    refusedCallocs = 0;
    watchingCloses = false;

    EXPECT_FALSE(windows.has_value());
    ASSERT_GT(closedCount, 0u) << "the socket was never closed";
    std::map<int, int> closes;
    for (size_t i = 0; i < closedCount; ++i) ++closes[closed[i]];
    for (const auto& [fd, times] : closes) EXPECT_EQ(times, 1) << "descriptor " << fd << " closed " << times << " times";
    ::close(listening);
#endif
}

}  // namespace
}  // namespace quillo::test
