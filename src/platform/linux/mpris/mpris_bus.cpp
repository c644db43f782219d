#include "platform/linux/mpris/mpris_bus.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>

namespace quillo::mpris {
namespace {

constexpr const char* kDaemonName = "org.freedesktop.DBus";
constexpr const char* kDaemonPath = "/org/freedesktop/DBus";
constexpr const char* kDaemonInterface = "org.freedesktop.DBus";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kPlayerPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr std::string_view kPlayerNamePrefix = "org.mpris.MediaPlayer2.";

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// One call in flight. Its slot keeps the call pending; dropping the slot cancels it, so a
// reply after the deadline never reaches freed memory.
struct PendingCall {
    sd_bus_slot* slot = nullptr;
    Message reply;  // an error reply too: the call has answered, without a value
    PendingCall() = default;
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() { sd_bus_slot_unref(slot); }
};

int onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
    static_cast<PendingCall*>(userdata)->reply.reset(sd_bus_message_ref(message));
    return 0;
}

Message methodCall(sd_bus* bus, const char* destination, const char* path, const char* interface, const char* member) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus, &message, destination, path, interface, member) < 0) return nullptr;
    return Message(message);
}

Message propertyGet(sd_bus* bus, const std::string& player, const char* interface, const char* property) {
    Message call = methodCall(bus, player.c_str(), kPlayerPath, kPropertiesInterface, "Get");
    if (call && sd_bus_message_append(call.get(), "ss", interface, property) < 0) return nullptr;
    return call;
}

// Where one call stands: its successful reply (null for none), and whether it has been
// settled (answered with a value or an error, or never sent).
struct CallResults {
    std::vector<Message> replies;
    std::vector<bool> settled;
};

// Sends every call at once and drives the bus until all have settled, `enough` holds, or
// the deadline passes.
CallResults callAll(sd_bus* bus, std::vector<Message> calls, Clock::time_point deadline,
                    const std::function<bool(const CallResults&)>& enough = {}) {
    const size_t count = calls.size();
    const auto pending = std::make_unique<PendingCall[]>(count);
    const auto usecLeft = [&] {
        return std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
    };
    for (size_t i = 0; i < count; ++i) {
        const auto left = usecLeft();
        if (left <= 0) break;
        if (!calls[i] || sd_bus_call_async(bus, &pending[i].slot, calls[i].get(), onReply, &pending[i],
                                           static_cast<uint64_t>(left)) < 0) {
            pending[i].slot = nullptr;
        }
    }

    CallResults results{.replies = std::vector<Message>(count), .settled = std::vector<bool>(count, false)};
    const auto collect = [&] {
        bool allSettled = true;
        for (size_t i = 0; i < count; ++i) {
            if (results.settled[i]) continue;
            if (!pending[i].slot) {
                results.settled[i] = true;  // never sent
            } else if (pending[i].reply) {
                results.settled[i] = true;
                if (!sd_bus_message_is_method_error(pending[i].reply.get(), nullptr))
                    results.replies[i].reset(sd_bus_message_ref(pending[i].reply.get()));
            } else {
                allSettled = false;
            }
        }
        return allSettled;
    };
    while (!collect() && !(enough && enough(results))) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) break;
        if (processed > 0) continue;
        const auto left = usecLeft();
        if (left <= 0) break;
        const int waited = sd_bus_wait(bus, static_cast<uint64_t>(left));
        if (waited < 0 && waited != -EINTR) break;
    }
    return results;
}

Message callOne(sd_bus* bus, Message call, Clock::time_point deadline) {
    std::vector<Message> calls;
    calls.push_back(std::move(call));
    return std::move(callAll(bus, std::move(calls), deadline).replies.front());
}

std::optional<std::string> stringInVariant(sd_bus_message* reply) {
    if (!reply || sd_bus_message_enter_container(reply, 'v', "s") <= 0) return std::nullopt;
    const char* value = nullptr;
    if (sd_bus_message_read(reply, "s", &value) <= 0 || !value) return std::nullopt;
    return std::string(value);
}

std::optional<uint32_t> unsignedValue(sd_bus_message* reply) {
    uint32_t value = 0;
    if (!reply || sd_bus_message_read(reply, "u", &value) <= 0) return std::nullopt;
    return value;
}

}  // namespace

std::unique_ptr<SessionBus> SessionBus::open() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_user(&bus) < 0 || !bus) return nullptr;
    return std::unique_ptr<SessionBus>(new SessionBus(bus));
}

SessionBus::~SessionBus() {
    // No flush: a wedged bus must not hold whoever drops the connection.
    sd_bus_close_unref(bus_);
}

std::optional<std::vector<std::string>> SessionBus::playerNames(Clock::time_point deadline) {
    const Message reply = callOne(bus_, methodCall(bus_, kDaemonName, kDaemonPath, kDaemonInterface, "ListNames"), deadline);
    if (!reply || sd_bus_message_enter_container(reply.get(), 'a', "s") <= 0) return std::nullopt;
    std::vector<std::string> players;
    const char* name = nullptr;
    int read = 0;
    while ((read = sd_bus_message_read(reply.get(), "s", &name)) > 0) {
        if (std::string_view(name).starts_with(kPlayerNamePrefix)) players.emplace_back(name);
    }
    if (read < 0) return std::nullopt;
    std::sort(players.begin(), players.end());
    return players;
}

std::optional<SessionBus::PlayingPlayer> SessionBus::firstPlayingPlayer(const std::vector<std::string>& players,
                                                                        Clock::time_point deadline) {
    // Three questions per player, side by side: its status, its desktop entry, its owner.
    enum Question : size_t { kStatus, kDesktopEntry, kOwner, kQuestions };
    std::vector<Message> calls;
    calls.reserve(players.size() * kQuestions);
    for (const std::string& player : players) {
        calls.push_back(propertyGet(bus_, player, kPlayerInterface, "PlaybackStatus"));
        calls.push_back(propertyGet(bus_, player, kRootInterface, "DesktopEntry"));
        Message owner = methodCall(bus_, kDaemonName, kDaemonPath, kDaemonInterface, "GetConnectionUnixProcessID");
        if (owner && sd_bus_message_append(owner.get(), "s", player.c_str()) < 0) owner.reset();
        calls.push_back(std::move(owner));
    }
    const auto isPlaying = [](const Message& reply) {
        if (!reply) return false;
        // Rewound first: the same reply is read again after the wait.
        sd_bus_message_rewind(reply.get(), 1);
        return stringInVariant(reply.get()) == "Playing";
    };
    // Decided once every player sorting before the first that plays has answered that it
    // does not, and that one's entry and owner are in. A silent player before it holds the
    // answer until the deadline, never past it.
    const auto decided = [&](const CallResults& sofar) {
        for (size_t i = 0; i < players.size(); ++i) {
            const size_t at = i * kQuestions;
            if (!sofar.settled[at + kStatus]) return false;
            if (isPlaying(sofar.replies[at + kStatus]))
                return sofar.settled[at + kDesktopEntry] && sofar.settled[at + kOwner];
        }
        return true;
    };
    const CallResults results = callAll(bus_, std::move(calls), deadline, decided);
    for (size_t i = 0; i < players.size(); ++i) {
        const size_t at = i * kQuestions;
        if (!isPlaying(results.replies[at + kStatus])) continue;
        std::optional<std::string> entry = stringInVariant(results.replies[at + kDesktopEntry].get());
        if (entry && entry->empty()) entry.reset();
        return PlayingPlayer{.name = players[i],
                             .pid = unsignedValue(results.replies[at + kOwner].get()),
                             .desktopEntry = std::move(entry)};
    }
    return std::nullopt;
}

}  // namespace quillo::mpris
