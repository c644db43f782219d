/*
 * Runs a private dbus-daemon on a socket in a new directory and makes it this process's session
 * bus through DBUS_SESSION_BUS_ADDRESS. start() changes the variable only once the daemon has
 * printed its address, and stop() undoes just the steps that were reached, so it also cleans up
 * after a failed start. ScopedBusAddress swaps the same variable, so it has to end before stop()
 * or it would put the ended bus's address back.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quillo::test {
namespace {

// Nullopt means unset, which restoreEnvironment() keeps apart from set but empty. The value is
// copied because a later setenv may invalidate getenv's pointer.
std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

void restoreEnvironment(const char* name, const std::optional<std::string>& value) {
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
}

}  // namespace

SessionBus::~SessionBus() { stop(); }

void SessionBus::start() {
    if (daemon_) return;
    char pattern[] = "/tmp/quillo-bus.XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot create the bus directory");
    directory_ = pattern;
    const std::string listen = "unix:path=" + (directory_ / "bus").string();

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
        daemon_ = std::make_unique<SpawnedProgram>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + listen,
                                     "--print-address=3"},
            SpawnedProgram::Options{.descriptor3 = pipeEnds[1]});
    } catch (...) {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        throw;
    }
    ::close(pipeEnds[1]);
    // The daemon prints its address once it listens.
    std::string printed;
    pollfd descriptor{pipeEnds[0], POLLIN, 0};
    // The 10 seconds apply to each wait, not to the whole loop. A daemon that exits early closes
    // the last write end, so read returns 0 and the loop ends at once.
    while (printed.find('\n') == std::string::npos && ::poll(&descriptor, 1, 10000) > 0) {
        char chunk[256];
        const ssize_t got = ::read(pipeEnds[0], chunk, sizeof chunk);
        if (got <= 0) break;
        printed.append(chunk, static_cast<size_t>(got));
    }
    ::close(pipeEnds[0]);
    if (printed.find('\n') == std::string::npos) {
        // addressSet_ is still false here, so this ends the daemon and removes the directory but
        // leaves the environment alone.
        stop();
        throw std::runtime_error("dbus-daemon did not start");
    }
    address_ = printed.substr(0, printed.find('\n'));
    savedAddress_ = environmentValue("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    addressSet_ = true;
}

void SessionBus::stop() {
    daemon_.reset();
    if (addressSet_) {
        restoreEnvironment("DBUS_SESSION_BUS_ADDRESS", savedAddress_);
        addressSet_ = false;
    }
    if (!directory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        directory_.clear();
    }
}

ScopedBusAddress::ScopedBusAddress(const std::string& address) : saved_(environmentValue("DBUS_SESSION_BUS_ADDRESS")) {
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
}

ScopedBusAddress::~ScopedBusAddress() { restoreEnvironment("DBUS_SESSION_BUS_ADDRESS", saved_); }

}  // namespace quillo::test
