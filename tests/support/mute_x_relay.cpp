/*
 * Listens on the abstract socket of a free display number and pairs each client it accepts with a
 * connection of its own to the real server. A single thread runs the poll loop and alone touches
 * the connections while it lives, so they need no lock. Per connection, the client's bytes are
 * copied until its setup request is complete, and after that only the server's are. Ending the
 * relay wakes the thread through an eventfd and joins it before any descriptor is closed.
 */
#include "support/mute_x_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace quillo::test {
namespace {

// A Unix socket address; abstract where the name starts with a NUL byte.
sockaddr_un unixAddress(std::string_view name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address keeps at least one NUL after the longest name allowed. The name must not
    // be empty, as its first byte is read below.
    if (name.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket name too long");
    std::memcpy(address.sun_path, name.data(), name.size());
    // A path counts its closing NUL, but in an abstract name every counted byte is part of the
    // name. With sun_path at offset 2, "/tmp/.X11-unix/X0" gives 2 + 17 + 1 = 20, and the abstract
    // name for X200 gives 2 + 20 = 22.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name.front() == '\0' ? 0 : 1));
    return address;
}

bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a peer that has hung up into an error return, which ends that
        // connection and not the test process.
        const ssize_t written = ::send(fd, data, size, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The length of an X connection setup request, from its first 12 bytes: the header, then the
// authorization protocol's name and data, each padded to 4 bytes.
size_t setupLength(std::string_view header) {
    // Without the unsigned cast a byte above 127 would be sign-extended and spoil the length.
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(header[at]); };
    const bool bigEndian = header[0] == 'B';
    const auto field = [&](size_t at) {
        return static_cast<size_t>(bigEndian ? (byte(at) << 8 | byte(at + 1)) : (byte(at + 1) << 8 | byte(at)));
    };
    // Rounds up to a multiple of 4: a name of 18 bytes takes 20 and data of 16 stays 16, so the
    // request is 12 + 20 + 16 = 48 bytes long.
    const auto padded = [](size_t length) { return (length + 3) & ~size_t{3}; };
    return 12 + padded(field(6)) + padded(field(8));
}

}  // namespace

struct MuteXRelay::Loop {
    struct Connection {
        int client = -1;
        int server = -1;
        std::string setup;  // what came of the client's setup request so far
        bool setupSent = false;
    };

    int listening = -1;
    int wake = -1;
    std::string serverPath;
    std::vector<Connection> connections;
    std::thread thread;

    ~Loop() {
        // There is no thread to join when the constructor threw before starting it. Otherwise an
        // eventfd takes exactly an 8-byte count, and writing one makes `wake` readable, at which
        // run returns.
        if (thread.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake, &one, sizeof one);
            thread.join();
        }
        for (const Connection& connection : connections) {
            ::close(connection.client);
            ::close(connection.server);
        }
        if (listening >= 0) ::close(listening);
        if (wake >= 0) ::close(wake);
    }

    void accept() {
        const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        socklen_t length = 0;
        const sockaddr_un address = unixAddress(serverPath, length);
        // A client is kept only with a server behind it; otherwise it is hung up on and the relay
        // goes on.
        if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
            ::close(client);
            if (server >= 0) ::close(server);
            return;
        }
        connections.push_back(Connection{.client = client, .server = server, .setup = {}, .setupSent = false});
    }

    // False when the connection has ended.
    static bool passOnSetup(Connection& connection) {
        // Never asks for more than the setup still lacks, so whatever follows stays in the socket.
        // A 48-byte request is read as up to 12 bytes, then up to 36.
        const size_t wanted = connection.setup.size() < 12 ? 12 : setupLength(connection.setup);
        std::array<char, 4096> chunk{};
        const ssize_t got = ::read(connection.client, chunk.data(), std::min(chunk.size(), wanted - connection.setup.size()));
        // An interrupted read leaves the connection open for the next round; end of file or
        // another error ends it.
        if (got <= 0) return got < 0 && errno == EINTR;
        connection.setup.append(chunk.data(), static_cast<size_t>(got));
        // An incomplete request waits for the next poll. The server gets the setup in one piece,
        // once it is whole.
        if (connection.setup.size() < 12 || connection.setup.size() < setupLength(connection.setup)) return true;
        connection.setupSent = true;
        return writeAll(connection.server, connection.setup.data(), connection.setup.size());
    }

    static bool passOnAnswer(const Connection& connection) {
        std::array<char, 4096> chunk{};
        const ssize_t got = ::read(connection.server, chunk.data(), chunk.size());
        if (got <= 0) return got < 0 && errno == EINTR;
        return writeAll(connection.client, chunk.data(), static_cast<size_t>(got));
    }

    void run() {
        for (;;) {
            // Rebuilt each round with a fixed layout: `wake`, `listening`, then for connection i
            // its server at 2i + 2 and its client at 2i + 3.
            std::vector<pollfd> watched{{wake, POLLIN, 0}, {listening, POLLIN, 0}};
            for (const Connection& connection : connections) {
                // poll passes over a descriptor of -1, which keeps the pairs aligned; watching the
                // unread client instead would wake the loop without end.
                watched.push_back({connection.server, POLLIN, 0});
                // After its setup nothing the client sends is read.
                watched.push_back({connection.setupSent ? -1 : connection.client, POLLIN, 0});
            }
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[0].revents) return;
            if (watched[1].revents & POLLIN) accept();
            // accept may just have added a connection that has no entries in `watched`. With one
            // watched connection there are 4 entries, so i = 1 would need index 5 and waits for
            // the next round.
            for (size_t i = 0; i < connections.size() && 2 * i + 3 < watched.size();) {
                Connection& connection = connections[i];
                bool open = true;
                if (watched[2 * i + 2].revents) open = passOnAnswer(connection);
                if (open && watched[2 * i + 3].revents) open = passOnSetup(connection);
                if (open) {
                    ++i;
                    continue;
                }
                ::close(connection.client);
                ::close(connection.server);
                // Both lists lose the connection together, so that index i now means the next one
                // in each; i therefore stays put.
                connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(i));
                watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(2 * i + 2),
                              watched.begin() + static_cast<std::ptrdiff_t>(2 * i + 4));
            }
        }
    }
};

MuteXRelay::MuteXRelay(const std::string& display) : loop_(std::make_unique<Loop>()) {
    // Keeps what follows the colon: ":0" leads to X0.
    loop_->serverPath = "/tmp/.X11-unix/X" + display.substr(display.find(':') + 1);
    loop_->wake = ::eventfd(0, EFD_CLOEXEC);
    loop_->listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (loop_->wake < 0 || loop_->listening < 0) throw std::runtime_error("cannot make the relay's sockets");
    // xcb looks for display M first at the abstract name "/tmp/.X11-unix/XM".
    for (int number = 200; number < 400 && display_.empty(); ++number) {
        // The leading NUL makes the name abstract, so no socket file is left behind. A number in
        // use makes bind fail, and the next one is tried.
        const std::string name = std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number);
        socklen_t length = 0;
        const sockaddr_un address = unixAddress(name, length);
        if (::bind(loop_->listening, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
            display_ = ":" + std::to_string(number);
        }
    }
    if (display_.empty() || ::listen(loop_->listening, 16) != 0) throw std::runtime_error("the relay cannot listen");
    // Started last, when the fields the thread reads are set. The bare pointer stays valid because
    // the Loop's destructor joins the thread first.
    loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
}

// Defined here because destroying the unique_ptr needs the complete Loop.
MuteXRelay::~MuteXRelay() = default;

}  // namespace quillo::test
