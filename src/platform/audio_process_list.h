// The audio client processes of the system and the default input's state, as the
// microphone-usage monitor needs them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillo {

// One audio client process. Each property is absent when reading it failed; pid and bundle
// identifier may be left unread for a process that is not running input, which is no holder.
// A process running input is a holder even where its pid cannot be told.
struct AudioProcess {
    std::optional<bool> isRunningInput;
    std::optional<int32_t> pid;
    std::optional<std::string> bundleId;
    // The application's name as the window list gives its windows' owner, where the platform
    // knows the process for one of the meeting browsers ("google chrome", "firefox"): the
    // browser on the microphone and its meeting window are then one holder.
    std::optional<std::string> ownerName = std::nullopt;
};

class AudioProcessList {
public:
    virtual ~AudioProcessList() = default;
    // Every audio client process; nullopt when the list is unavailable (distinct from an
    // empty list). Called from the monitor's job; two overlapping loops may call at once.
    virtual std::optional<std::vector<AudioProcess>> processes() = 0;
    // The default input device is running in some process; false when it cannot be told.
    virtual bool defaultInputIsRunning() = 0;
};

}  // namespace quillo
