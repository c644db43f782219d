// An X display that greets its clients and then reads nothing more from them, as a server
// that stops (or is stopped) right after a client's greeting: a relay to a real X server that
// passes on each client's connection setup and the server's answer to it, and from then on
// leaves what the client sends unread. Ending the relay closes every connection.
#pragma once

#include <memory>
#include <string>

namespace quillo::test {

class MuteXRelay {
public:
    // Relays to the server of `display` (":N", listening on /tmp/.X11-unix/XN). Throws
    // std::runtime_error when it cannot listen.
    explicit MuteXRelay(const std::string& display);
    ~MuteXRelay();
    MuteXRelay(const MuteXRelay&) = delete;
    MuteXRelay& operator=(const MuteXRelay&) = delete;

    // The relay's own display (":M"), for DISPLAY.
    const std::string& display() const { return display_; }

private:
    struct Loop;
    std::string display_;
    std::unique_ptr<Loop> loop_;
};

}  // namespace quillo::test
