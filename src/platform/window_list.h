// The on-screen windows, as the platform's window server describes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillo {

// Each key is absent when the window server does not give it (or gives another type).
struct WindowInfo {
    std::optional<int64_t> layer;        // 0 for ordinary application windows
    std::optional<std::string> ownerName;
    std::optional<std::string> title;
    std::optional<int64_t> ownerPid;

    friend bool operator==(const WindowInfo&, const WindowInfo&) = default;
};

class WindowList {
public:
    virtual ~WindowList() = default;
    // On-screen windows, desktop elements excluded, in the window server's order (callers do
    // not rely on it); nullopt when the window server cannot be asked.
    virtual std::optional<std::vector<WindowInfo>> onScreenWindows() = 0;
};

}  // namespace quillo
