// Which process a sound server's client really is, and what it is called, on small copies of
// /proc: a sandboxed client's properties (a Flatpak app counted in its own pid namespace, the
// portal's app id) cannot be made on a machine here, so they are written as fixtures.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/mic_monitor.h"
#include "platform/linux/browser_names.h"
#include "platform/linux/proc/excluded_processes.h"
#include "platform/linux/proc/process_identity.h"
#include "support/scratch_directory.h"

namespace quillo::test {
namespace {

namespace fs = std::filesystem;
using process_identity::ClientDescription;

// One process of a fixture /proc.
struct ProcessEntry {
    int pid;
    std::string namespacePids;               // the NSpid line's values, outermost first
    std::optional<std::string> executable;   // where the exe link points; none: hidden
    std::string comm;
    std::optional<std::string> flatpakInfo;  // the sandbox's /.flatpak-info
    int parent = 1;
    int session = 0;  // its leader's pid; 0: a session of its own
};

void writeProc(const fs::path& proc, const std::vector<ProcessEntry>& processes) {
    for (const auto& process : processes) {
        const fs::path directory = proc / std::to_string(process.pid);
        fs::create_directories(directory / "root");
        std::ofstream(directory / "status") << "Name:\t" << process.comm << "\nTgid:\t" << process.pid
                                            << "\nNSpid:\t" << process.namespacePids << "\nNStgid:\t"
                                            << process.namespacePids << "\n";
        std::ofstream(directory / "comm") << process.comm << "\n";
        std::ofstream(directory / "stat") << process.pid << " (" << process.comm << ") S " << process.parent
                                          << " " << process.pid << " " << (process.session ? process.session : process.pid) << " 0 -1 4194560\n";
        if (process.executable) fs::create_symlink(*process.executable, directory / "exe");
        if (process.flatpakInfo) std::ofstream(directory / "root" / ".flatpak-info") << *process.flatpakInfo;
    }
}

// What every fixture machine runs: init, kthreadd, a plain recorder and pipewire-pulse.
const std::vector<ProcessEntry> kHost = {
    {1, "1", "/usr/lib/systemd/systemd", "systemd", std::nullopt},
    {2, "2", std::nullopt, "kthreadd", std::nullopt},
    {4000, "4000", "/usr/bin/pacat", "parecord", std::nullopt},
    {777, "777", "/usr/bin/pipewire-pulse", "pipewire-pulse", std::nullopt},
};
// A fixture /proc in `scratch`: the host's processes and these.
fs::path hostWith(const ScratchDirectory& scratch, const std::vector<ProcessEntry>& processes) {
    const fs::path proc = scratch.path() / "proc";
    writeProc(proc, kHost);
    writeProc(proc, processes);
    return proc;
}

const std::string kFirefoxInfo = "[Application]\nname=org.mozilla.firefox\nruntime=runtime/org.freedesktop.Platform\n";
// Flatpak's sandbox: bwrap is pid 1 inside, the application pid 2.
const ProcessEntry kSandboxedFirefox{5123, "5123\t2", "/app/lib/firefox/firefox", "firefox", kFirefoxInfo, 5120};
const ProcessEntry kSandboxInit{5120, "5120\t1", "/usr/bin/bwrap", "bwrap", kFirefoxInfo, 5119};
// Chromium's snap runs an executable called "chrome", as Google Chrome does.
const ProcessEntry kSnapChromium{7100, "7100", "/snap/chromium/2890/usr/lib/chromium-browser/chrome", "chrome",
                                 std::nullopt};

TEST(ClientProcess, HostPidOnlyWhereCertainAndTheSandboxesAppId) {
    const struct {
        const char* name;
        std::vector<ProcessEntry> sandboxed;
        ClientDescription client;
        std::optional<int32_t> pid;
        std::optional<std::string> identifier;
    } cases[] = {
        {"an unsandboxed client is the pid it claims", {},
         {.processId = "4000", .binary = "pacat"}, 4000, "pacat"},
        {"a Flatpak app on PipeWire: the server's view of the peer and the portal's app id",
         {kSandboxInit, kSandboxedFirefox},
         {.processId = "2", .binary = "firefox", .serverPid = "5123", .portalAppId = "org.mozilla.firefox"},
         5123, "org.mozilla.firefox"},
        {"through pipewire-pulse (the relay's pid is no view of the client): found by NSpid",
         {kSandboxInit, kSandboxedFirefox},
         {.processId = "2", .binary = "firefox", .portalAppId = "org.mozilla.firefox"},
         5123, "org.mozilla.firefox"},
        {"the server's view of its peer, not what the client claims",
         {kSandboxInit, kSandboxedFirefox},
         {.processId = "4000", .binary = "pacat", .serverPid = "5123"}, 5123, "org.mozilla.firefox"},
        {"a pid whose sandbox is not the portal's app: none",
         {kSandboxInit, kSandboxedFirefox},
         {.processId = "4000", .binary = "pacat", .serverPid = "4000", .portalAppId = "org.mozilla.firefox"},
         std::nullopt, "org.mozilla.firefox"},
        {"a claimed pid in another app's sandbox than the portal's: none",
         {kSandboxInit, kSandboxedFirefox,
          {6123, "6123\t2", "/app/bin/zoom", "zoom", "[Application]\nname=us.zoom.Zoom\n"}},
         {.processId = "2", .binary = "zoom", .portalAppId = "org.mozilla.firefox"}, std::nullopt,
         "org.mozilla.firefox"},
        {"on plain PulseAudio: found by NSpid, named by its .flatpak-info",
         {kSandboxInit, kSandboxedFirefox}, {.processId = "2", .binary = "firefox"}, 5123, "org.mozilla.firefox"},
        {"what the sandbox says comes before what the client declares",
         {kSandboxInit, kSandboxedFirefox},
         {.processId = "2", .binary = "firefox", .applicationId = "com.example.Other",
          .portalAppId = "org.mozilla.firefox"},
         5123, "org.mozilla.firefox"},
        {"two sandboxed processes fit: no pid, never kthreadd's",
         {kSandboxedFirefox, {6123, "6123\t2", "/app/lib/firefox/firefox", "firefox", kFirefoxInfo}},
         {.processId = "2", .binary = "firefox", .portalAppId = "org.mozilla.firefox"},
         std::nullopt, "org.mozilla.firefox"},
        {"two sandboxes with the same inner pid: the executable tells them apart",
         {kSandboxedFirefox,
          {6123, "6123\t2", "/app/bin/zoom", "zoom", "[Application]\nname=us.zoom.Zoom\n"}},
         {.processId = "2", .binary = "zoom"}, 6123, "us.zoom.Zoom"},
        {"no process fits the claimed pid: none, not the unrelated host process of that number", {},
         {.processId = "2", .binary = "firefox"}, std::nullopt, "firefox"},
        {"without an executable to compare, a claimed pid that only one process has", {},
         {.processId = "4000"}, 4000, std::nullopt},
        {"a gone process", {}, {.processId = "4100", .binary = "pacat"}, std::nullopt, "pacat"},
        {"a claimed pid that is no number", {}, {.processId = "4000x", .binary = "pacat"}, std::nullopt, "pacat"},
        {"Chromium's snap, named by its executable chrome, goes by Chromium's", {kSnapChromium},
         {.processId = "7100", .binary = "chrome"}, 7100, "chromium"},
        {"what a browser's snap declares comes after the snap", {kSnapChromium},
         {.processId = "7100", .binary = "chrome", .applicationId = "com.google.Chrome"}, 7100, "chromium"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDirectory scratch;
        const fs::path proc = hostWith(scratch, c.sandboxed);
        const std::optional<int32_t> pid = process_identity::hostPid(c.client, proc);
        EXPECT_EQ(pid, c.pid);
        EXPECT_EQ(process_identity::applicationIdentifier(c.client, pid, proc), c.identifier);
    }
}

// The engine in a sandbox of its own (a Flatpak app's helper) sees only that sandbox's
// processes in /proc; every other client's process is beyond it. A holder's pid is then the
// one the server checked on its socket, where it gives one; a claim alone gives none.
TEST(ClientProcess, FromInsideASandboxThePidTheServerCheckedStands) {
    const std::string meetingsInfo = "[Application]\nname=app.example.Meetings\n";
    const std::vector<ProcessEntry> sandbox = {
        {1, "1", "/usr/bin/bwrap", "bwrap", meetingsInfo, 0},
        {2, "2", "/app/bin/meetings", "meetings", meetingsInfo, 1},
        {3, "3", "/app/bin/quillo-capture", "quillo-capture", meetingsInfo, 2},
    };
    const struct {
        const char* name;
        ClientDescription client;
        std::optional<int32_t> pid;
        std::optional<std::string> identifier;
    } cases[] = {
        {"another sandbox's app the server checked",
         {.processId = "2", .binary = "firefox", .serverPid = "5123", .portalAppId = "org.mozilla.firefox"}, 5123,
         "org.mozilla.firefox"},
        {"a host process the server checked", {.processId = "6100", .binary = "pw-record", .serverPid = "6100"}, 6100,
         "pw-record"},
        {"a host process that only claims its pid (the PulseAudio protocol)", {.processId = "6200", .binary = "pacat"},
         std::nullopt, "pacat"},
        {"a claim of a pid the sandbox has, for another program", {.processId = "2", .binary = "pacat"}, std::nullopt,
         "pacat"},
        {"a checked pid the sandbox shows, of another app than the portal's",
         {.processId = "2", .binary = "firefox", .serverPid = "2", .portalAppId = "org.mozilla.firefox"}, std::nullopt,
         "org.mozilla.firefox"},
    };
    const ScratchDirectory scratch;
    const fs::path proc = scratch.path() / "proc";
    writeProc(proc, sandbox);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<int32_t> pid = process_identity::holderPid(c.client, proc);
        EXPECT_EQ(pid, c.pid);
        EXPECT_EQ(process_identity::applicationIdentifier(c.client, pid, proc), c.identifier);
    }
}

// No Wayland protocol here tells a window's pid: a browser's window is its process's where
// the browser runs once. Its process is the one the others of that browser descend from.
TEST(ClientProcess, SoleProcessOfEachBrowserThatRunsOnce) {
    const ProcessEntry firefox{3000, "3000", "/usr/lib/firefox-esr/firefox-esr", "firefox-esr", std::nullopt};
    const ProcessEntry firefoxContent{3001, "3001", "/usr/lib/firefox-esr/firefox-esr", "Isolated Web Co",
                                      std::nullopt, 3000};
    const ProcessEntry chrome{4100, "4100", "/opt/google/chrome/chrome", "chrome", std::nullopt, 3000};
    const ProcessEntry chromeZygote{4110, "4110", "/opt/google/chrome/chrome", "chrome", std::nullopt, 4100};
    const ProcessEntry crashHandler{4120, "4120", "/opt/google/chrome/chrome_crashpad_handler", "chrome_crashpad",
                                    std::nullopt, 4100};
    using Sole = std::map<std::string, int32_t, std::less<>>;
    const struct {
        const char* name;
        std::vector<ProcessEntry> processes;
        Sole sole;
    } cases[] = {
        {"no browser runs", {}, {}},
        {"a browser and its children", {firefox, firefoxContent}, {{"firefox", 3000}}},
        {"a browser run twice (two profiles)", {firefox, {3100, "3100", "/usr/bin/firefox", "firefox", std::nullopt}},
         {}},
        {"a Flatpak browser: the browser, not its sandbox",
         {kSandboxInit, kSandboxedFirefox, {5130, "5130\t9", "/app/lib/firefox/firefox", "Web Content", kFirefoxInfo, 5123}},
         {{"firefox", 5123}}},
        {"a browser another browser started, with its helpers",
         {firefox, chrome, chromeZygote, crashHandler}, {{"firefox", 3000}, {"google chrome", 4100}}},
        {"Debian's Chromium and its helpers",
         {{7000, "7000", "/usr/lib/chromium/chromium", "chromium", std::nullopt},
          {7010, "7010", "/usr/lib/chromium/chromium", "chromium", std::nullopt, 7000}},
         {{"chromium", 7000}}},
        {"Chromium's snap beside Chrome: two browsers, each run once",
         {chrome, chromeZygote, kSnapChromium,
          {7110, "7110", "/snap/chromium/2890/usr/lib/chromium-browser/chrome", "chrome", std::nullopt, 7100}},
         {{"chromium", 7100}, {"google chrome", 4100}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDirectory scratch;
        EXPECT_EQ(process_identity::soleBrowserProcesses(hostWith(scratch, c.processes)), c.sole);
    }
}

// The tap leaves out the engine (1200), the desktop application that runs it (1000) and the
// helpers that application started in its session; not a program it started as a job of its
// own (a session of its own), nor, when a service manager runs the engine, every service it
// started.
TEST(ExcludedProcesses, TheEngineItsParentAndTheParentsHelpersInItsSession) {
    const auto process = [](int pid, const char* name, int parent, int session) {
        return ProcessEntry{pid, std::to_string(pid), std::string("/usr/bin/") + name, name, std::nullopt, parent, session};
    };
    const std::vector<ProcessEntry> machine = {
        process(900, "systemd", 1, 900),          // the session's service manager
        process(910, "player-service", 900, 910),  // a service it started
        process(1000, "meetings", 1, 990),         // the desktop application, in the desktop's session...
        process(1200, "quillo-capture", 1000, 990),
        process(1100, "audio-helper", 1000, 990),  // ...its helper that plays its sounds...
        process(1110, "audio-worker", 1100, 990),  // ...and that helper's own child
        process(1150, "browser", 1000, 1150),      // a program it started in a session of its own
        process(1300, "music", 1, 990),            // another application of the desktop
        process(50, "loop-a", 51, 990),            // a parent chain that runs in a circle
        process(51, "loop-b", 50, 990),
    };
    const struct {
        const char* name;
        std::vector<int32_t> excluded;
        int32_t pid;
        bool left;
    } cases[] = {
        {"the engine", {1200, 1000}, 1200, true},
        {"its parent", {1200, 1000}, 1000, true},
        {"the parent's helper", {1200, 1000}, 1100, true},
        {"the helper's child", {1200, 1000}, 1110, true},
        {"a program the parent started in a session of its own", {1200, 1000}, 1150, false},
        {"another application", {1200, 1000}, 1300, false},
        {"a recorder of no excluded family", {1200, 1000}, 4000, false},
        {"a parent chain in a circle", {1200, 1000}, 50, false},
        {"a process that is gone", {1200, 1000}, 7777, false},
        {"a service manager runs the engine: itself", {1200, 900}, 900, true},
        {"a service manager runs the engine: its services", {1200, 900}, 910, false},
    };
    const ScratchDirectory scratch;
    const fs::path proc = hostWith(scratch, machine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExcludedProcesses(c.excluded, std::nullopt, proc).contains(c.pid), c.left);
    }
}

// Inside the parent's Flatpak sandbox the engine knows its own and its parent's pids only as
// the sandbox counts them: every client the server found in that sandbox is the parent's.
TEST(ExcludedProcesses, ClientsOfTheEnginesOwnSandboxByTheApplicationTheServerVerified) {
    const ScratchDirectory scratch;
    const fs::path proc = hostWith(scratch, {});
    const struct {
        const char* name;
        std::optional<std::string> sandbox;
        std::optional<int32_t> hostPid;
        std::optional<std::string> verified;
        bool left;
    } cases[] = {
        {"a client of the engine's own sandbox", "app.example.Recorder", std::nullopt, "app.example.Recorder", true},
        {"another sandboxed application", "app.example.Recorder", std::nullopt, "org.example.Call", false},
        {"a host application the sandbox cannot see", "app.example.Recorder", std::nullopt, std::nullopt, false},
        {"no sandbox: an application id decides nothing", std::nullopt, std::nullopt, "app.example.Recorder", false},
        {"no sandbox: the excluded pid", std::nullopt, 4000, std::nullopt, true},
        {"no sandbox: another pid", std::nullopt, 777, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExcludedProcesses({4000}, c.sandbox, proc).containsClient(c.hostPid, c.verified), c.left);
    }
}

TEST(ProcessIdentity, OwnSandboxApplicationIsTheFlatpakInfosName) {
    const ScratchDirectory scratch;
    const struct {
        const char* name;
        std::optional<std::string> info;
        std::optional<std::string> application;
    } cases[] = {
        {"a Flatpak", "[Application]\nname=app.example.Recorder\nruntime=x\n\n[Instance]\ninstance-id=42\n",
         "app.example.Recorder"},
        {"no sandbox", std::nullopt, std::nullopt},
        {"a name that is no application id", "[Application]\nname=../../etc\n", std::nullopt},
        {"the name of another group", "[Runtime]\nname=org.freedesktop.Platform\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path info = scratch.path() / (std::string(c.name) + ".flatpak-info");
        if (c.info) std::ofstream(info) << *c.info;
        EXPECT_EQ(process_identity::ownSandboxApplication(info), c.application);
    }
}


// A browser on the microphone is named by its executable where it sets no identifier, or by
// its Flatpak app id: either gives the owner name its windows go by, and with it the meeting
// table's identifier. Other names give none: applications outside the table, and identifiers
// that only look like an executable of one.
TEST(BrowserNames, ProgramsGoByTheOwnerNamesOfTheTable) {
    const struct {
        const char* program;
        const char* ownerName;
        const char* bundleId;
    } browsers[] = {
        {"chrome", "google chrome", "com.google.Chrome"},
        {"google-chrome", "google chrome", "com.google.Chrome"},
        {"google-chrome-stable", "google chrome", "com.google.Chrome"},
        {"google-chrome-beta", "google chrome beta", "com.google.Chrome.beta"},
        {"firefox", "firefox", "org.mozilla.firefox"},
        {"firefox-esr", "firefox", "org.mozilla.firefox"},
        {"firefox-bin", "firefox", "org.mozilla.firefox"},
        {"brave", "brave browser", "com.brave.Browser"},
        {"brave-browser", "brave browser", "com.brave.Browser"},
        {"msedge", "microsoft edge", "com.microsoft.edgemac"},
        {"microsoft-edge", "microsoft edge", "com.microsoft.edgemac"},
        {"microsoft-edge-stable", "microsoft edge", "com.microsoft.edgemac"},
        {"vivaldi", "vivaldi", "com.vivaldi.Vivaldi"},
        {"vivaldi-bin", "vivaldi", "com.vivaldi.Vivaldi"},
        {"opera", "opera", "com.operasoftware.Opera"},
        {"zen", "zen", "app.zen-browser.zen"},
        {"zen-bin", "zen", "app.zen-browser.zen"},
        {"zen-browser", "zen", "app.zen-browser.zen"},
        {"chromium", "chromium", "org.chromium.Chromium"},
        {"chromium-browser", "chromium", "org.chromium.Chromium"},
        // Flatpak app ids, where they differ from the table's identifier and where they do not.
        {"com.microsoft.Edge", "microsoft edge", "com.microsoft.edgemac"},
        {"app.zen_browser.zen", "zen", "app.zen-browser.zen"},
        {"com.opera.Opera", "opera", "com.operasoftware.Opera"},
        {"org.mozilla.firefox", "firefox", "org.mozilla.firefox"},
        {"com.google.Chrome", "google chrome", "com.google.Chrome"},
        {"com.brave.Browser", "brave browser", "com.brave.Browser"},
        {"com.vivaldi.Vivaldi", "vivaldi", "com.vivaldi.Vivaldi"},
        {"org.chromium.Chromium", "chromium", "org.chromium.Chromium"},
    };
    for (const auto& b : browsers) {
        SCOPED_TRACE(b.program);
        const std::optional<std::string_view> ownerName = browser_names::ownerNameOfProgram(b.program);
        ASSERT_EQ(ownerName, b.ownerName);
        EXPECT_EQ(MicMonitor::meetingBundleId(*ownerName), b.bundleId);
    }
    for (const char* other : {"parecord", "Firefox", "firefox-nightly", "org.mozilla.firefox.beta",
                              "com.microsoft.edge", "Chromium", "org.chromium.chromium", ""}) {
        EXPECT_EQ(browser_names::ownerNameOfProgram(other), std::nullopt) << '"' << other << '"';
    }
}

}  // namespace
}  // namespace quillo::test
