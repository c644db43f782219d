// Who holds the microphone: audio processes running input and browser windows that show a
// meeting, filtered, merged and put in one canonical order.
#include <algorithm>
#include <array>
#include <utility>

#include "core/canonical_text.h"
#include "core/mic_monitor.h"

namespace quillo {
namespace {

struct BrowserEntry {
    std::string_view ownerName;  // lower-case
    std::string_view bundleId;
};

// The browsers of macOS, and Chromium, which Linux desktops run far more than macOS ones do.
constexpr std::array<BrowserEntry, 13> kMeetingBrowsers{{
    {"google chrome", "com.google.Chrome"},
    {"google chrome beta", "com.google.Chrome.beta"},
    {"safari", "com.apple.Safari"},
    {"arc", "company.thebrowser.Browser"},
    {"firefox", "org.mozilla.firefox"},
    {"brave browser", "com.brave.Browser"},
    {"microsoft edge", "com.microsoft.edgemac"},
    {"dia", "company.thebrowser.dia"},
    {"comet", "ai.perplexity.comet"},
    {"zen", "app.zen-browser.zen"},
    {"vivaldi", "com.vivaldi.Vivaldi"},
    {"opera", "com.operasoftware.Opera"},
    {"chromium", "org.chromium.Chromium"},
}};

// An identifier is short; what a client sets may be megabytes. Cut before any text rule
// (each normalises, at a cost that grows with the square of a run of combining marks), at
// the end of a UTF-8 sequence.
std::string cutIdentifier(std::string_view identifier) {
    if (identifier.size() <= MicMonitor::kMaxIdentifierBytes) return std::string(identifier);
    size_t end = MicMonitor::kMaxIdentifierBytes;
    while (end > 0 && (static_cast<unsigned char>(identifier[end]) & 0xC0) == 0x80) --end;
    return std::string(identifier.substr(0, end));
}

bool isOwnProductBundle(const std::string& bundleId) {
    return canonical::CharacterText(canonical::lowercased(bundleId)).startsWith(MicMonitor::kOwnBundlePrefix);
}

// Duplicates out, then ascending by bundle identifier (code points of the NFC form) and pid.
std::vector<MicOwner> canonicalOrder(std::vector<MicOwner> owners) {
    std::vector<std::pair<std::string, MicOwner>> keyed;
    keyed.reserve(owners.size());
    for (auto& owner : owners) keyed.emplace_back(canonical::nfc(owner.bundleId), std::move(owner));
    const auto before = [](const auto& a, const auto& b) {
        const int order = a.first.compare(b.first);
        return order != 0 ? order < 0 : a.second.pid < b.second.pid;
    };
    const auto same = [](const auto& a, const auto& b) { return a.first == b.first && a.second.pid == b.second.pid; };
    // Stable, so of two equivalent records the first one seen is the one kept.
    std::stable_sort(keyed.begin(), keyed.end(), before);
    keyed.erase(std::unique(keyed.begin(), keyed.end(), same), keyed.end());

    std::vector<MicOwner> ordered;
    ordered.reserve(keyed.size());
    for (auto& [key, owner] : keyed) ordered.push_back(std::move(owner));
    return ordered;
}

}  // namespace

MicSnapshot MicMonitor::snapshot(AudioProcessList* processes, WindowList* windows, int32_t ownPid, int32_t parentPid) {
    std::optional<std::vector<AudioProcess>> audioProcesses;
    if (processes) audioProcesses = processes->processes();
    // Without the list the only question left is whether the input runs at all.
    if (!audioProcesses) return MicSnapshot{.inUse = processes && processes->defaultInputIsRunning(), .owners = {}};

    std::vector<MicOwner> owners;
    for (const AudioProcess& process : *audioProcesses) {
        if (!process.isRunningInput.value_or(false)) continue;
        // A holder whose process cannot be told (several fit, one beyond our pid namespace, a
        // remote client) still records: it is listed with pid 0 and what is known of it.
        const int32_t pid = process.pid && *process.pid > 0 ? *process.pid : 0;
        std::string bundleId = cutIdentifier(process.bundleId.value_or(""));
        // A browser of the table goes by the table's identifier, as its meeting windows do.
        if (process.ownerName) bundleId = meetingBundleId(cutIdentifier(*process.ownerName)).value_or(std::move(bundleId));
        owners.push_back(MicOwner{.pid = pid, .bundleId = std::move(bundleId)});
    }
    // The engine and the application that started it record by design; they are not a meeting.
    // A parent beyond our pid namespace has pid 0 here, which is no holder's.
    std::erase_if(owners, [&](const MicOwner& owner) {
        return owner.pid > 0 && (owner.pid == ownPid || owner.pid == parentPid);
    });
    std::erase_if(owners, [](const MicOwner& owner) { return isOwnProductBundle(owner.bundleId); });

    std::vector<MicOwner> meetingWindows = visibleMeetingOwners(windows);
    owners.insert(owners.end(), std::make_move_iterator(meetingWindows.begin()),
                  std::make_move_iterator(meetingWindows.end()));

    MicSnapshot snapshot;
    snapshot.owners = canonicalOrder(std::move(owners));
    snapshot.inUse = !snapshot.owners.empty();
    return snapshot;
}

std::vector<MicOwner> MicMonitor::visibleMeetingOwners(WindowList* windows) {
    std::vector<MicOwner> owners;
    if (!windows) return owners;
    const std::optional<std::vector<WindowInfo>> list = windows->onScreenWindows();
    if (!list) return owners;
    for (const WindowInfo& window : *list) {
        if (!window.layer || *window.layer != 0) continue;
        if (!window.ownerName) continue;
        std::optional<std::string> bundleId = meetingBundleId(cutIdentifier(*window.ownerName));
        if (!bundleId) continue;
        if (!window.title || !isMeetingWindowTitle(*window.title)) continue;
        // Wraps like a 32-bit conversion of the platform's number would.
        const auto pid = window.ownerPid ? static_cast<int32_t>(*window.ownerPid) : 0;
        owners.push_back(MicOwner{.pid = pid, .bundleId = std::move(*bundleId)});
    }
    return owners;
}

bool MicMonitor::isSameSnapshot(const MicSnapshot& a, const MicSnapshot& b) {
    if (a.inUse != b.inUse || a.owners.size() != b.owners.size()) return false;
    for (size_t i = 0; i < a.owners.size(); ++i) {
        if (a.owners[i].pid != b.owners[i].pid) return false;
        if (canonical::compare(a.owners[i].bundleId, b.owners[i].bundleId) != 0) return false;
    }
    return true;
}

std::optional<std::string> MicMonitor::meetingBundleId(std::string_view ownerName) {
    const std::string key = canonical::lowercased(ownerName);
    for (const BrowserEntry& entry : kMeetingBrowsers) {
        if (key == entry.ownerName) return std::string(entry.bundleId);
    }
    return std::nullopt;
}

bool MicMonitor::isMeetingWindowTitle(std::string_view title) {
    // Segmented once: every test below then costs a search of the bytes at most.
    const canonical::CharacterText t(canonical::lowercased(canonical::trimmed(canonical::nfc(title))));
    const std::string& bytes = t.bytes();
    if (bytes.empty()) return false;
    // Google Meet's own start page is not a meeting.
    if (bytes == "google meet") return false;
    if (t.startsWith("google meet -")) return false;
    if (bytes == "meet") return true;
    if (t.contains("google meet")) return true;
    if (t.contains(kGoogleMeetHost)) return true;
    if (t.startsWith("meet")) {
        // "meet" is four one-byte characters, so the rest begins at byte 4.
        const std::string_view next = t.characterAt(4);
        if (next.empty()) return true;
        if (next == " " || next == "-" || next == "\t" || next == "|" || next == ":") return true;
        if (next.starts_with("\u2014") || next.starts_with("\u2013")) return true;  // em dash, en dash
    }
    if (t.endsWith(" meet")) return true;
    return t.endsWith("-meet");
}

}  // namespace quillo
