// A private D-Bus session bus for the now-playing tests. start() points this process at it
// (DBUS_SESSION_BUS_ADDRESS); stop() ends it and restores that.
#pragma once

#include "support/shared_server.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/spawned_program.h"

namespace quillo::test {

class SessionBus {
public:
    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Throws std::runtime_error when the bus does not come up.
    void start();
    void stop();
    const std::string& address() const { return address_; }

private:
    std::filesystem::path directory_;
    std::string address_;
    std::unique_ptr<SpawnedProgram> daemon_;
    std::optional<std::string> savedAddress_;
    bool addressSet_ = false;
};

// One bus for every test of a binary.
using SessionBusEnvironment = SharedServerEnvironment<SessionBus>;

// Points this process at another bus address (or none) for the object's lifetime.
class ScopedBusAddress {
public:
    explicit ScopedBusAddress(const std::string& address);
    ~ScopedBusAddress();
    ScopedBusAddress(const ScopedBusAddress&) = delete;
    ScopedBusAddress& operator=(const ScopedBusAddress&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace quillo::test
