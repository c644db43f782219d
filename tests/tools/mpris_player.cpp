// A minimal MPRIS media player for the now-playing tests. It owns
// "org.mpris.MediaPlayer2.<name>" on the session bus and answers the properties the engine
// reads, then prints "ready" and serves until it is ended.
//
//   mpris_test_player --name NAME [--status Playing|Paused|Stopped] [--desktop-entry ENTRY] [--silent]
//                     [--delay-ms N]
//
// --silent takes the name but never answers a call, as a hung player would; --delay-ms
// answers what arrives N ms late, as a busy player would.
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Answers D-Bus property reads with fixed values taken from the command line. main fills one
// Player, then registers its address with the interface tables, and sd-bus hands that address back
// to the getters as userdata. The Player must therefore outlive the serving loop and stay where it
// is. The interfaces are exported before the name is requested, and "ready" is printed only once
// the name is owned.
struct Player {
    std::string status = "Playing";
    // Empty means the DesktopEntry property is not exported at all.
    std::string desktopEntry;
};

int stringProperty(sd_bus_message* reply, const std::string& value) {
    return sd_bus_message_append(reply, "s", value.c_str());
}

int getIdentity(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return stringProperty(reply, "Quillo test player");
}

int getDesktopEntry(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return stringProperty(reply, static_cast<Player*>(userdata)->desktopEntry);
}

int getStatus(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    return stringProperty(reply, static_cast<Player*>(userdata)->status);
}

// Two tables, because a player without a desktop entry must lack the property: reading it then
// fails instead of returning an empty string.
const sd_bus_vtable kRootWithDesktopEntry[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Identity", "s", getIdentity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("DesktopEntry", "s", getDesktopEntry, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kRoot[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Identity", "s", getIdentity, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kPlayer[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PlaybackStatus", "s", getStatus, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Takes a negative errno, as sd-bus returns it, and negates it for strerror. The result is the
// exit status 1; a bad option exits with 2.
int fail(const char* what, int error) {
    std::fprintf(stderr, "mpris_test_player: %s: %s\n", what, std::strerror(-error));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    Player player;
    std::string name;
    bool silent = false;
    unsigned delayMs = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option that needs a value but comes last matches no branch below and is reported as
        // unknown.
        const bool hasValue = i + 1 < argc;
        if (option == "--name" && hasValue) name = argv[++i];
        else if (option == "--status" && hasValue) player.status = argv[++i];
        else if (option == "--desktop-entry" && hasValue) player.desktopEntry = argv[++i];
        else if (option == "--silent") silent = true;
        else if (option == "--delay-ms" && hasValue) delayMs = static_cast<unsigned>(std::stoul(argv[++i]));
        else {
            std::fprintf(stderr, "mpris_test_player: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (name.empty()) return fail("--name is required", -EINVAL);

    sd_bus* bus = nullptr;
    int result = sd_bus_open_user(&bus);
    if (result < 0) return fail("cannot open the session bus", result);
    const char* path = "/org/mpris/MediaPlayer2";
    result = sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2",
                                      player.desktopEntry.empty() ? kRoot : kRootWithDesktopEntry, &player);
    if (result < 0) return fail("cannot export the root interface", result);
    result = sd_bus_add_object_vtable(bus, nullptr, path, "org.mpris.MediaPlayer2.Player", kPlayer, &player);
    if (result < 0) return fail("cannot export the player interface", result);
    // With flags 0 the request does not queue: if another connection owns the name, it fails at
    // once.
    result = sd_bus_request_name(bus, ("org.mpris.MediaPlayer2." + name).c_str(), 0);
    if (result < 0) return fail("cannot own the player name", result);

    std::printf("ready\n");
    // Stdout into a pipe is fully buffered, so without the flush a waiting parent would not see
    // the line.
    std::fflush(stdout);
    if (silent) {
        // pause() returns after a handled signal, hence the loop. The open connection keeps the
        // name while nothing processes calls.
        for (;;) pause();
    }
    for (;;) {
        result = sd_bus_process(bus, nullptr);
        if (result < 0) return fail("bus failed", result);
        // A positive result means something was processed and more may be queued, so drain before
        // waiting.
        if (result > 0) continue;
        result = sd_bus_wait(bus, UINT64_MAX);
        if (result < 0 && result != -EINTR) return fail("bus failed", result);
        // One sleep per wake-up, before processing: with 200, calls that arrive together share a
        // single 200 ms delay.
        if (delayMs > 0) usleep(delayMs * 1000);
    }
}
