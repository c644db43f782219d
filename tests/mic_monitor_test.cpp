// The microphone-usage monitor's rules on substitute sources: which titles are meetings,
// which processes and windows count as holders and in what order, when the poll loop
// reports, and the now-playing lookup's handling of a missing, silent or late service.
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/mic_monitor.h"
#include "core/now_playing.h"
#include "fakes/fake_monitor_sources.h"

namespace quillo::test {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kOwnPid = 5000;
constexpr int32_t kParentPid = 4000;

AudioProcess holder(int32_t pid, std::optional<std::string> bundleId) {
    return AudioProcess{.isRunningInput = true, .pid = pid, .bundleId = std::move(bundleId)};
}

WindowInfo window(std::string owner, std::string title, std::optional<int64_t> pid, std::optional<int64_t> layer = 0) {
    return WindowInfo{.layer = layer, .ownerName = std::move(owner), .title = std::move(title), .ownerPid = pid};
}

std::string describe(const std::vector<MicOwner>& owners) {
    std::string text;
    for (const auto& owner : owners) text += "(" + std::to_string(owner.pid) + ", \"" + owner.bundleId + "\") ";
    return text;
}

TEST(MeetingWindowTitle, FollowsTheTitleRules) {
    const struct {
        const char* title;
        bool meeting;
    } cases[] = {
        {"Meet - weekly sync", true},
        {"Meet \u2013 weekly sync", true},
        {"Weekly sync - Google Meet", true},
        {"Google Meet", false},
        {"Google Meet - start page", false},
        {"Google Meet -start page", false},
        {"Meeting notes", false},
        {"Meetup", false},
        {"Team sync meet", true},
        {"Standup-meet", true},
        {"MEET", true},
        {"meet", true},
        {"Meet: standup", true},
        {"Meet|standup", true},
        {"Meet\tstandup", true},
        {"Meet\u2014standup", true},
        {"abc-defg-hij | meet.google.com", true},
        {"Planning \u2013 GOOGLE MEET \u2013 ACME", true},
        // White space and line breaks of any kind are trimmed before the rules apply.
        {"  Meet - weekly sync\n", true},
        {"\u00A0Team sync meet\u2028", true},
        {"\u3000Google Meet\u3000", false},
        {"", false},
        {" \t\r\n\u00A0", false},
        // A combining accent makes the fourth character "t\u0301", not "t".
        {"Meet\u0301 - weekly sync", false},
        {"Sync me\u0301et", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicMonitor::isMeetingWindowTitle(c.title), c.meeting) << '"' << c.title << '"';
    }
}

// Titles are whatever a window's client sets, a megabyte if it likes; the rules decide those
// as they decide short ones (and in time for the next pass: the test run's time limit is the
// guard).
TEST(MeetingWindowTitle, DecidesHugeTitlesByTheSameRules) {
    const auto repeated = [](std::string_view part) {
        std::string text;
        while (text.size() < (1u << 20)) text += part;
        return text;
    };
    // "t" with a combining accent is one character, so no "google meet" here is a whole one.
    const std::string accented = repeated("google meet\u0301 ");
    const std::string accents = repeated("\u0301");
    const struct {
        const char* name;
        std::string title;
        bool meeting;
    } cases[] = {
        {"no whole \"google meet\" anywhere", accented, false},
        {"one whole \"google meet\" at the end", accented + "- Google Meet", true},
        {"the host name after them", accented + "meet.google.com", true},
        {"\"meet\" whose t carries every accent", "Meet" + accents, false},
        {"a meeting name of accents", "Meet: -" + accents, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicMonitor::isMeetingWindowTitle(c.title), c.meeting) << c.name;
    }
}

TEST(MeetingBundleId, NamesOnlyTheKnownBrowsers) {
    const struct {
        const char* owner;
        std::optional<std::string> bundleId;
    } cases[] = {
        {"Google Chrome", "com.google.Chrome"},
        {"google chrome beta", "com.google.Chrome.beta"},
        {"Safari", "com.apple.Safari"},
        {"Arc", "company.thebrowser.Browser"},
        {"FIREFOX", "org.mozilla.firefox"},
        {"Brave Browser", "com.brave.Browser"},
        {"Microsoft Edge", "com.microsoft.edgemac"},
        {"Dia", "company.thebrowser.dia"},
        {"Comet", "ai.perplexity.comet"},
        {"Zen", "app.zen-browser.zen"},
        {"Vivaldi", "com.vivaldi.Vivaldi"},
        {"Opera", "com.operasoftware.Opera"},
        {"Chromium", "org.chromium.Chromium"},
        {"Chrome", std::nullopt},
        {"Google Chrome ", std::nullopt},
        {"Firefox Nightly", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MicMonitor::meetingBundleId(c.owner), c.bundleId) << '"' << c.owner << '"';
    }
}

TEST(MicSnapshot, AttributesFiltersAndOrdersHolders) {
    using Processes = std::optional<std::vector<AudioProcess>>;
    using Windows = std::optional<std::vector<WindowInfo>>;
    const std::string meeting = "Meet - weekly sync";
    const Processes noProcesses = std::vector<AudioProcess>{};
    const Windows noWindows = std::vector<WindowInfo>{};
    const struct {
        const char* name;
        Processes processes;
        Windows windows;
        bool defaultInputRunning;
        bool inUse;
        std::vector<MicOwner> owners;
    } cases[] = {
        {"a process and a browser meeting window",
         Processes{{holder(812, "org.mozilla.firefox")}}, Windows{{window("Safari", meeting, 455)}}, false, true,
         {{455, "com.apple.Safari"}, {812, "org.mozilla.firefox"}}},
        {"the engine and its parent are no holders",
         Processes{{holder(kOwnPid, "x.engine"), holder(kParentPid, "x.parent")}}, noWindows, true, false, {}},
        {"the product's own processes, in any letter case, are no holders",
         Processes{{holder(10, "app.quillo.capture"), holder(11, "APP.Quillo.Helper"), holder(12, "app.quillobar")}},
         noWindows, false, true, {{12, "app.quillobar"}}},
        {"equal identifiers order by pid",
         Processes{{holder(900, "us.zoom.xos"), holder(120, "us.zoom.xos")}}, noWindows, false, true,
         {{120, "us.zoom.xos"}, {900, "us.zoom.xos"}}},
        {"a missing identifier is the empty text and sorts first",
         Processes{{holder(30, "com.apple.FaceTime"), holder(31, std::nullopt)}}, noWindows, false, true,
         {{31, ""}, {30, "com.apple.FaceTime"}}},
        {"code point order: capitals first, a text before its extensions",
         Processes{{holder(1, "org.b"), holder(2, "com.x.y"), holder(3, "Org.a"), holder(4, "com.x")}}, noWindows,
         false, true, {{3, "Org.a"}, {4, "com.x"}, {2, "com.x.y"}, {1, "org.b"}}},
        {"the same browser as process and window is listed once",
         Processes{{holder(812, "org.mozilla.firefox")}}, Windows{{window("Firefox", meeting, 812)}}, false, true,
         {{812, "org.mozilla.firefox"}}},
        {"another process of the browser is another holder",
         Processes{{holder(813, "org.mozilla.firefox")}}, Windows{{window("Firefox", meeting, 812)}}, false, true,
         {{812, "org.mozilla.firefox"}, {813, "org.mozilla.firefox"}}},
        {"several meeting windows of one browser merge",
         noProcesses, Windows{{window("Google Chrome", meeting, 70), window("Google Chrome", "Weekly sync - Google Meet", 70)}},
         false, true, {{70, "com.google.Chrome"}}},
        {"windows pass the pid filters",
         noProcesses, Windows{{window("Firefox", meeting, kOwnPid)}}, false, true, {{kOwnPid, "org.mozilla.firefox"}}},
        {"unknown owners, other layers, missing titles and non-meeting titles do not count",
         noProcesses,
         Windows{{window("Chrome", meeting, 1), window("Firefox", meeting, 2, 1), window("Firefox", meeting, 3, std::nullopt),
                  WindowInfo{.layer = 0, .ownerName = "Firefox", .title = std::nullopt, .ownerPid = 4},
                  window("Firefox", "Meeting notes", 5)}},
         false, false, {}},
        {"a window without a pid counts with pid 0",
         noProcesses, Windows{{window("Opera", meeting, std::nullopt)}}, false, true, {{0, "com.operasoftware.Opera"}}},
        {"processes not running input are skipped",
         Processes{{AudioProcess{.isRunningInput = false, .pid = 20, .bundleId = "a"},
                    AudioProcess{.isRunningInput = std::nullopt, .pid = 21, .bundleId = "b"}}},
         noWindows, true, false, {}},
        {"holders whose process cannot be told are listed with pid 0",
         Processes{{AudioProcess{.isRunningInput = true, .pid = std::nullopt, .bundleId = "c"}, holder(0, "d"),
                    holder(-7, "e"), AudioProcess{.isRunningInput = true, .pid = std::nullopt, .bundleId = "d"},
                    AudioProcess{.isRunningInput = true, .pid = std::nullopt, .bundleId = "app.quillo.capture"}}},
         noWindows, false, true, {{0, "c"}, {0, "d"}, {0, "e"}}},
        {"an unavailable window list adds nothing",
         Processes{{holder(40, "com.example.call")}}, std::nullopt, false, true, {{40, "com.example.call"}}},
        {"an unavailable process list falls back to the default input, windows unasked",
         std::nullopt, Windows{{window("Firefox", meeting, 812)}}, true, true, {}},
        {"an unavailable process list and an idle input",
         std::nullopt, Windows{{window("Firefox", meeting, 812)}}, false, false, {}},
        {"an empty process list is not in use, whatever the default input does",
         noProcesses, noWindows, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAudioProcessList processes;
        processes.setProcesses(c.processes);
        processes.setDefaultInputRunning(c.defaultInputRunning);
        FakeWindowList windows;
        windows.setWindows(c.windows);
        const MicSnapshot snapshot = MicMonitor::snapshot(&processes, &windows, kOwnPid, kParentPid);
        EXPECT_EQ(snapshot.inUse, c.inUse);
        EXPECT_EQ(snapshot.owners, c.owners) << describe(snapshot.owners);
    }
}

// An engine whose parent is beyond its pid namespace (a sandbox's) sees that parent as pid 0,
// the pid of every holder whose process it cannot tell: they are holders all the same.
TEST(MicSnapshot, ParentBeyondThePidNamespaceHidesNoHolder) {
    FakeAudioProcessList processes;
    processes.setProcesses(std::vector{AudioProcess{.isRunningInput = true, .pid = std::nullopt, .bundleId = "pacat"},
                                       holder(kOwnPid, "x.engine")});
    const MicSnapshot snapshot = MicMonitor::snapshot(&processes, nullptr, kOwnPid, 0);
    EXPECT_TRUE(snapshot.inUse);
    EXPECT_EQ(snapshot.owners, (std::vector<MicOwner>{{0, "pacat"}})) << describe(snapshot.owners);
}

// A browser on the microphone goes by the table's identifier where the platform names its
// owner as the window lists do (it knows a browser's executables and Flatpak app ids); its
// meeting window by the same table. Both must be one application: one record when the pids
// agree. Without an owner name, or with one the table does not know, the identifier stays.
TEST(MicSnapshot, BrowserHoldersGoByTheTablesIdentifiers) {
    const struct {
        const char* identifier;
        const char* ownerName;
        const char* bundleId;
    } browsers[] = {
        {"chrome", "google chrome", "com.google.Chrome"},
        {"google-chrome-beta", "google chrome beta", "com.google.Chrome.beta"},
        {"firefox-esr", "firefox", "org.mozilla.firefox"},
        {"brave", "brave browser", "com.brave.Browser"},
        {"com.microsoft.Edge", "microsoft edge", "com.microsoft.edgemac"},
        {"vivaldi-bin", "vivaldi", "com.vivaldi.Vivaldi"},
        {"com.opera.Opera", "opera", "com.operasoftware.Opera"},
        {"app.zen_browser.zen", "zen", "app.zen-browser.zen"},
        {"chromium-browser", "chromium", "org.chromium.Chromium"},
    };
    for (const auto& b : browsers) {
        SCOPED_TRACE(b.identifier);
        FakeAudioProcessList processes;
        AudioProcess browser = holder(812, b.identifier);
        browser.ownerName = b.ownerName;
        processes.setProcesses(std::vector{browser});
        FakeWindowList windows;
        windows.setWindows(std::vector{window(b.ownerName, "Meet - weekly sync", 812)});
        const MicSnapshot snapshot = MicMonitor::snapshot(&processes, &windows, kOwnPid, kParentPid);
        EXPECT_EQ(snapshot.owners, (std::vector<MicOwner>{{812, b.bundleId}})) << describe(snapshot.owners);
    }
    const struct {
        const char* identifier;
        std::optional<std::string> ownerName;
    } others[] = {
        {"parecord", std::nullopt}, {"firefox", std::nullopt}, {"chrome", std::nullopt},
        {"org.chromium.Chromium", std::nullopt}, {"", std::nullopt}, {"firefox-nightly", "firefox nightly"},
    };
    for (const auto& other : others) {
        SCOPED_TRACE(other.identifier);
        FakeAudioProcessList processes;
        AudioProcess process = holder(900, other.identifier);
        process.ownerName = other.ownerName;
        processes.setProcesses(std::vector{process});
        const MicSnapshot snapshot = MicMonitor::snapshot(&processes, nullptr, kOwnPid, kParentPid);
        EXPECT_EQ(snapshot.owners, (std::vector<MicOwner>{{900, other.identifier}})) << describe(snapshot.owners);
    }
}

// A client names itself, in application.id or its executable's name, at any length. Every
// text rule normalises (NFC), and normalisation reorders runs of combining marks at a cost
// that grows with the square of the run: an identifier is cut short before any rule sees it.
// (The test run's time limit guards the time; an uncut megabyte takes hours.)
TEST(MicSnapshot, CutsIdentifiersShortBeforeAnyTextRule) {
    std::string marks;  // two classes of combining marks in the order NFC must reverse
    while (marks.size() < (1u << 20)) marks += "\u0301\u0316";
    const std::string longName = "com.example." + marks;
    FakeAudioProcessList processes;
    processes.setProcesses(std::vector{holder(10, longName), holder(11, "app.quillo.helper" + marks)});
    FakeWindowList windows;
    windows.setWindows(std::vector{window("firefox" + marks, "Meet - weekly sync", 12)});
    const MicSnapshot snapshot = MicMonitor::snapshot(&processes, &windows, kOwnPid, kParentPid);
    // The product's own is left out however long; a window owner with marks is no browser.
    ASSERT_EQ(snapshot.owners.size(), 1u) << describe(snapshot.owners).substr(0, 200);
    const std::string& kept = snapshot.owners[0].bundleId;
    EXPECT_EQ(snapshot.owners[0].pid, 10);
    EXPECT_LE(kept.size(), MicMonitor::kMaxIdentifierBytes);
    EXPECT_GT(kept.size(), MicMonitor::kMaxIdentifierBytes - 4) << "cut, not dropped";
    EXPECT_TRUE(longName.starts_with(kept)) << "cut at a character's end";
}

TEST(MicSnapshot, TreatsCanonicallyEquivalentIdentifiersAsOne) {
    const std::string composed = "com.caf\u00E9";     // é as one code point
    const std::string decomposed = "com.cafe\u0301";  // e and a combining accent
    FakeAudioProcessList processes;
    processes.setProcesses(std::vector<AudioProcess>{holder(9, decomposed), holder(7, composed), holder(7, decomposed),
                                                     holder(8, "com.cafg")});
    const MicSnapshot snapshot = MicMonitor::snapshot(&processes, nullptr, kOwnPid, kParentPid);
    // One record for pid 7; the accented identifier sorts after "com.cafg" (U+00E9 > 'g').
    ASSERT_EQ(snapshot.owners.size(), 3u) << describe(snapshot.owners);
    EXPECT_EQ(snapshot.owners[0], (MicOwner{8, "com.cafg"}));
    EXPECT_EQ(snapshot.owners[1].pid, 7);
    EXPECT_EQ(snapshot.owners[2].pid, 9);

    const MicSnapshot a{.inUse = true, .owners = {{7, composed}}};
    const MicSnapshot b{.inUse = true, .owners = {{7, decomposed}}};
    const MicSnapshot c{.inUse = true, .owners = {{7, "com.cafe"}}};
    EXPECT_TRUE(MicMonitor::isSameSnapshot(a, b));
    EXPECT_FALSE(MicMonitor::isSameSnapshot(a, c));
}

// The threads of this process, by task id.
std::set<std::string> threadIds() {
    std::set<std::string> ids;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        }
        closedir(tasks);
    }
    return ids;
}

// Makes one system call fail with `error` on the calling thread from now on (a seccomp
// filter, which binds only this thread and the threads it starts), so that a test can make
// the engine meet a failing call where it runs for real.
void refuseOnThisThread(long syscallNumber, int error) {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(syscallNumber), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{.len = static_cast<unsigned short>(std::size(filter)), .filter = filter};
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0);
}

class PollLoop : public ::testing::Test {
protected:
    std::shared_ptr<MicMonitor> makeMonitor(std::chrono::nanoseconds pause) {
        Platform platform;
        platform.audioProcessList = processes;
        platform.windowList = windows;
        return MicMonitor::make(platform, recorder.sink(), pause);
    }

    // Waits for `passes` more passes of the loop.
    void letPassesRun(int passes) { ASSERT_TRUE(processes->waitForQueries(processes->queries() + passes)); }

    static void expectStatus(const OutgoingEvent& event, bool inUse, const std::vector<MicOwner>& owners) {
        EXPECT_EQ(event.type, "mic-status");
        EXPECT_EQ(event.micInUse, inUse);
        ASSERT_TRUE(event.owners.has_value());
        EXPECT_EQ(*event.owners, owners) << describe(*event.owners);
    }

    std::shared_ptr<FakeAudioProcessList> processes = std::make_shared<FakeAudioProcessList>();
    std::shared_ptr<FakeWindowList> windows = std::make_shared<FakeWindowList>();
    EventRecorder recorder;
};

TEST_F(PollLoop, ReportsAtOnceAndThenOnlyChanges) {
    const auto monitor = makeMonitor(10ms);
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(1));
    expectStatus(recorder.events()[0], false, {});
    letPassesRun(3);
    EXPECT_EQ(recorder.events().size(), 1u) << "nothing changed";

    const AudioProcess zoom = holder(300, "us.zoom.xos");
    const AudioProcess teams = holder(200, "com.microsoft.teams2");
    processes->setProcesses(std::vector{zoom});
    ASSERT_TRUE(recorder.waitForEvents(2));
    expectStatus(recorder.events()[1], true, {{300, "us.zoom.xos"}});

    processes->setProcesses(std::vector{zoom, teams});
    ASSERT_TRUE(recorder.waitForEvents(3));
    expectStatus(recorder.events()[2], true, {{200, "com.microsoft.teams2"}, {300, "us.zoom.xos"}});

    processes->setProcesses(std::vector{teams, zoom});
    letPassesRun(3);
    EXPECT_EQ(recorder.events().size(), 3u) << "the same holders in another platform order";

    processes->setProcesses(std::vector{teams, holder(300, "us.zoom.xos.helper")});
    ASSERT_TRUE(recorder.waitForEvents(4)) << "a bundle identifier changed under the same pid";
    expectStatus(recorder.events()[3], true, {{200, "com.microsoft.teams2"}, {300, "us.zoom.xos.helper"}});

    processes->setProcesses(std::vector<AudioProcess>{});
    ASSERT_TRUE(recorder.waitForEvents(5));
    expectStatus(recorder.events()[4], false, {});
    monitor->stop();
}

TEST_F(PollLoop, StartTwiceRunsOneLoop) {
    const auto monitor = makeMonitor(10ms);
    monitor->start();
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(1));
    letPassesRun(5);
    EXPECT_EQ(recorder.events().size(), 1u) << "a second loop would report its own first pass";
    monitor->stop();
}

TEST_F(PollLoop, StopThenStartReportsAfresh) {
    const auto monitor = makeMonitor(10ms);
    monitor->stop();  // nothing runs yet: harmless
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(1));
    monitor->stop();
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(2));
    expectStatus(recorder.events()[1], false, {});
    monitor->stop();
}

TEST_F(PollLoop, StopWakesASleepingLoopWhichEndsWithoutAnotherPass) {
    const auto before = threadIds();
    const auto monitor = makeMonitor(1h);
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(1));
    // The loop's own thread: a background job's, new since the start (a sanitizer's or a
    // shared pool's threads may have appeared meanwhile and stay).
    std::set<std::string> loopThreads;
    for (const auto& id : threadIds()) {
        std::ifstream comm("/proc/self/task/" + id + "/comm");
        std::string name;
        std::getline(comm, name);
        if (!before.contains(id) && name == "quillo.job") loopThreads.insert(id);
    }
    ASSERT_FALSE(loopThreads.empty());

    monitor->stop();
    processes->setProcesses(std::vector{holder(300, "us.zoom.xos")});
    // A hang guard: a loop that slept on would sleep an hour; its thread ends at once.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    const auto loopStillRuns = [&] {
        const auto now = threadIds();
        for (const auto& id : loopThreads) {
            if (now.contains(id)) return true;
        }
        return false;
    };
    while (loopStillRuns() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(loopStillRuns()) << "the loop slept on after stop()";
    EXPECT_EQ(processes->queries(), 1);
    EXPECT_EQ(recorder.events().size(), 1u);
}

// The pause between passes needs a timer; when none can be made the loop must go on, not
// end the process.
TEST_F(PollLoop, KeepsReportingWhenItsTimerCannotBeMade) {
    const auto monitor = makeMonitor(10ms);
    // On the loop's own thread, from its first pass on.
    processes->runOnNextQuery([] { refuseOnThisThread(SYS_timerfd_create, EMFILE); });
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(1));
    letPassesRun(3);
    processes->setProcesses(std::vector{holder(300, "us.zoom.xos")});
    ASSERT_TRUE(recorder.waitForEvents(2)) << "the loop stopped reporting";
    expectStatus(recorder.events()[1], true, {{300, "us.zoom.xos"}});
    monitor->stop();
}

TEST_F(PollLoop, MonitorThatCannotStartReportsNothingAndStartsLater) {
    const auto monitor = makeMonitor(10ms);
    // A thread that cannot make the job's cancellation event (an eventfd).
    std::thread([&] {
        refuseOnThisThread(SYS_eventfd2, EMFILE);
        EXPECT_NO_THROW(monitor->start());
    }).join();
    EXPECT_EQ(processes->queries(), 0) << "no loop can have run";
    EXPECT_TRUE(recorder.events().empty());
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(1)) << "a failed start must not count as a running loop";
    expectStatus(recorder.events()[0], false, {});
    monitor->stop();
}

TEST_F(PollLoop, LoopDoesNotKeepTheMonitorAlive) {
    auto monitor = makeMonitor(1h);
    monitor->start();
    ASSERT_TRUE(recorder.waitForEvents(1));
    processes->waitForQueries(1);
    const std::weak_ptr<MicMonitor> watched = monitor;
    monitor.reset();
    // The pass may still hold the monitor for a moment on a busy machine; a loop that held it
    // while it sleeps would hold it for the hour.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!watched.expired() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(watched.expired());
}

struct NowPlayingCase {
    const char* name;
    bool loads;
    std::optional<int32_t> answer;
    std::chrono::milliseconds answerDelay;
    std::optional<std::string> application;  // what the running application says for the pid
    bool processRuns;
    std::optional<std::string> expected;
    std::optional<std::string> declared = std::nullopt;  // what the application tells the service
};

TEST(NowPlaying, AnswersOnlyWithAPlayingApplicationsIdentifier) {
    constexpr int32_t kPlayerPid = 4242;
    const NowPlayingCase cases[] = {
        {"the service names a running application", true, kPlayerPid, 0ms, "org.example.Player", true, "org.example.Player"},
        {"the service is missing", false, kPlayerPid, 0ms, "org.example.Player", true, std::nullopt},
        {"nothing plays (pid 0)", true, 0, 0ms, "org.example.Player", true, std::nullopt},
        {"a negative pid", true, -1, 0ms, "org.example.Player", true, std::nullopt},
        {"the process is gone", true, kPlayerPid, 0ms, std::nullopt, false, std::nullopt},
        {"the application has no identifier", true, kPlayerPid, 0ms, std::nullopt, true, std::nullopt},
        {"the service never answers", true, std::nullopt, 0ms, "org.example.Player", true, std::nullopt},
        {"the service answers after the time limit", true, kPlayerPid, 900ms, "org.example.Player", true, std::nullopt},
        // What the application told the service comes with the answer, for the identifier lookup.
        {"the application goes by what it declared to the service", true, kPlayerPid, 0ms, std::nullopt, true,
         "org.example.Tunes", "org.example.Tunes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto script = std::make_shared<MediaRemoteScript>();
        script->loads = c.loads;
        script->answer = c.answer;
        script->answerDelay = c.answerDelay;
        script->declaredIdentifier = c.declared;
        auto applications = std::make_shared<FakeRunningApplications>();
        if (c.processRuns) applications->set(kPlayerPid, c.application);
        Platform platform;
        platform.makeMediaRemote = [script] { return std::make_unique<FakeMediaRemote>(script); };
        platform.runningApplications = applications;

        EXPECT_EQ(NowPlaying::bundleId(platform), c.expected);

        std::unique_lock lock(script->mutex);
        EXPECT_EQ(script->queries, c.loads ? 1 : 0) << "one query, and none without the service";
        EXPECT_EQ(script->unloads, c.loads ? 1 : 0);
        if (c.loads && c.answer) {
            // A late answer lands in state the lookup no longer reads; it must do no harm.
            EXPECT_TRUE(script->answered.wait_for(lock, 5s, [&] { return script->answersDelivered == 1; }));
        }
    }
}

}  // namespace
}  // namespace quillo::test
