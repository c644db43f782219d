// The names the browsers of the meeting table go by on Linux: the executables they run as,
// their Flatpak app ids, their X11 window classes and Wayland app ids, and what they append
// to a page's title. Each leads to the browser's owner name in that table ("google chrome",
// "firefox", ...): the process list names a browser on the microphone by it, the window
// lists a browser's windows, so that the two meet in one application.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillo::browser_names {

using Alias = std::pair<std::string_view, std::string_view>;  // name, owner name in the table

// Executables, as a sound server names a client that gives no identifier of its own. Chrome
// Beta's executable is also called "chrome" (in a directory of its own), so by name it
// counts as Chrome; so does Chromium's snap, which only its path tells apart (kSnaps).
inline constexpr std::array<Alias, 20> kExecutables{{
    {"chrome", "google chrome"},
    {"google-chrome", "google chrome"},
    {"google-chrome-stable", "google chrome"},
    {"google-chrome-beta", "google chrome beta"},
    {"chromium", "chromium"},
    {"chromium-browser", "chromium"},
    {"firefox", "firefox"},
    {"firefox-esr", "firefox"},
    {"firefox-bin", "firefox"},
    {"brave", "brave browser"},
    {"brave-browser", "brave browser"},
    {"msedge", "microsoft edge"},
    {"microsoft-edge", "microsoft edge"},
    {"microsoft-edge-stable", "microsoft edge"},
    {"vivaldi", "vivaldi"},
    {"vivaldi-bin", "vivaldi"},
    {"opera", "opera"},
    {"zen", "zen"},
    {"zen-bin", "zen"},
    {"zen-browser", "zen"},
}};

// Flathub's app ids, which a sandboxed browser goes by on the sound server and as its
// Wayland app id; some differ from the table's identifiers.
inline constexpr std::array<Alias, 8> kFlatpakAppIds{{
    {"com.google.Chrome", "google chrome"},
    {"org.chromium.Chromium", "chromium"},
    {"org.mozilla.firefox", "firefox"},
    {"com.brave.Browser", "brave browser"},
    {"com.microsoft.Edge", "microsoft edge"},
    {"com.vivaldi.Vivaldi", "vivaldi"},
    {"com.opera.Opera", "opera"},
    {"app.zen_browser.zen", "zen"},
}};

// Window classes and app ids after lower-casing with '-' read as a space: Linux browsers
// name their windows after their package, these are the names the browsers go by.
inline constexpr std::array<Alias, 7> kWindowAliases{{
    {"vivaldi stable", "vivaldi"},
    {"chromium browser", "chromium"},
    {"firefox esr", "firefox"},
    {"zen browser", "zen"},
    {"zen alpha", "zen"},
    {"microsoft edge stable", "microsoft edge"},
    {"opera stable", "opera"},
}};

// Snaps whose executable's name says another browser, by snap name (a snap runs from
// /snap/<name>/<revision>/): the executable the table knows the browser by. Chromium's snap
// runs .../chromium-browser/chrome.
inline constexpr std::array<Alias, 1> kSnaps{{
    {"chromium", "chromium"},
}};

// What browsers append to the page title in their window title (macOS window titles carry
// no such suffix, and the meeting rules look at the page title alone).
inline constexpr std::array<std::string_view, 17> kTitleSuffixes{{
    " - Google Chrome Beta",
    " - Google Chrome",
    " \u2014 Mozilla Firefox Private Browsing",
    " \u2014 Mozilla Firefox",
    " - Mozilla Firefox Private Browsing",
    " - Mozilla Firefox",
    " \u2014 Firefox Developer Edition",
    " \u2014 Firefox Nightly",
    " - Brave",
    " - Microsoft\u200b Edge",
    " - Microsoft Edge",
    " - Vivaldi",
    " - Opera",
    " \u2014 Zen Browser",
    " - Zen Browser",
    " \u2014 Zen",
    " - Chromium",
}};

namespace detail {
inline std::optional<std::string_view> lookUp(const auto& aliases, std::string_view name) {
    for (const auto& [alias, ownerName] : aliases) {
        if (name == alias) return ownerName;
    }
    return std::nullopt;
}
}  // namespace detail

// The table's owner name of a browser's executable or Flatpak app id, matched exactly.
inline std::optional<std::string_view> ownerNameOfProgram(std::string_view program) {
    if (auto ownerName = detail::lookUp(kExecutables, program)) return ownerName;
    return detail::lookUp(kFlatpakAppIds, program);
}

// The snap an executable belongs to, from its path (/snap/<name>/...).
inline std::optional<std::string_view> snapOfExecutablePath(std::string_view path) {
    constexpr std::string_view kSnapRoot = "/snap/";
    if (!path.starts_with(kSnapRoot)) return std::nullopt;
    const std::string_view rest = path.substr(kSnapRoot.size());
    const size_t slash = rest.find('/');
    if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
    return rest.substr(0, slash);
}

// The executable the table knows a browser's snap by ("chromium" for Chromium's), or nullopt
// for a snap that needs none.
inline std::optional<std::string_view> programOfSnap(std::string_view snapName) {
    return detail::lookUp(kSnaps, snapName);
}

// The table's owner name of a browser's executable, by its whole path: a snap's by the snap,
// any other by the executable's name.
inline std::optional<std::string_view> ownerNameOfExecutablePath(std::string_view path) {
    if (const auto snap = snapOfExecutablePath(path)) {
        if (const auto program = programOfSnap(*snap)) return ownerNameOfProgram(*program);
    }
    const size_t slash = path.rfind('/');
    return ownerNameOfProgram(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Whether an owner name is that of a browser of the table.
inline bool isBrowserOwnerName(std::string_view ownerName) {
    const auto named = [&](const auto& aliases) {
        for (const auto& [alias, browser] : aliases) {
            if (browser == ownerName) return true;
        }
        return false;
    };
    return named(kExecutables) || named(kFlatpakAppIds);
}

// A window's owner name from its X11 class or Wayland app id: a browser's Flatpak app id
// gives that browser; otherwise "Google-chrome" reads "google chrome", "firefox-esr" "firefox".
inline std::string ownerNameOfWindow(std::string_view classOrAppId) {
    if (const auto browser = detail::lookUp(kFlatpakAppIds, classOrAppId)) return std::string(*browser);
    std::string name;
    name.reserve(classOrAppId.size());
    for (char c : classOrAppId) {
        if (c == '-') c = ' ';
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        name.push_back(c);
    }
    return std::string(detail::lookUp(kWindowAliases, name).value_or(name));
}

// The page title: the window title without the browser's own suffix.
inline std::string pageTitle(std::string title) {
    for (std::string_view suffix : kTitleSuffixes) {
        if (title.size() > suffix.size() && std::string_view(title).ends_with(suffix)) {
            title.resize(title.size() - suffix.size());
            break;
        }
    }
    return title;
}

}  // namespace quillo::browser_names
