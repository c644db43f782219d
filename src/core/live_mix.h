// The stereo mix made while a recording runs. It follows "mic.caf" and "system.caf" as their
// writers append to them and encodes them, by the stop-time encoder's rules, into a
// temporary file beside them; at the end only the last moments are left to encode, and the
// file takes the name "mix.m4a" once it is complete.
//
// It reads the files, never the capture path, on a background job at utility priority, and
// holds a fixed amount of memory whatever the length. Where one track stops growing while
// the other goes on (a stalled output before the watchdog's switch, a source that starts
// late, no system source at all), the mix goes on after a while as if the lagging track were
// silent, and checks the silence when its frames do arrive: the track writers fill such gaps
// with silence, and if something else arrives instead the live mix is given up. Whatever
// goes wrong (a full disk, an encoder error, a track that cannot be followed), the recording
// goes on untouched, and finish() says so, so that the caller makes the mix from the tracks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "core/dispatch/background_job.h"
#include "core/dispatch/completion.h"

namespace quillo {

class LiveMix {
public:
    // The name of the mix while it is being made.
    static constexpr const char* kTemporaryName = ".mix.m4a.partial";
    // How often the job looks for new frames.
    static constexpr std::chrono::milliseconds kFollowPeriod{500};
    // How far one track may run ahead of the other before the mix takes the lagging one as
    // silent for the difference: longer than any gap of a working writer, shorter than the
    // "few seconds" the mix may fall behind.
    static constexpr std::chrono::seconds kLongestLag{2};

    // Begins following the tracks of `directory`.
    static std::shared_ptr<LiveMix> start(const std::filesystem::path& directory);
    // Ends the job if it still runs; the temporary file is left to whoever finalizes.
    ~LiveMix();
    LiveMix(const LiveMix&) = delete;
    LiveMix& operator=(const LiveMix&) = delete;

    // Once both tracks are closed: mixes what is left, completes the file and gives it the
    // name "mix.m4a"; returns the mix's length in whole milliseconds (the stop-time encoder's
    // arithmetic, `durationHint` seconds for less than a millisecond). Throws PlatformError
    // when the live mix was given up or cannot be completed, or when it holds no frame; the
    // temporary file is gone then and nothing was named "mix.m4a".
    int64_t finish(double durationHint);

    // Frames encoded so far; for watching the mix keep up.
    int64_t framesMixed() const noexcept;

private:
    class Mixer;
    LiveMix(std::shared_ptr<Mixer> mixer, BackgroundJob job, Completion<bool> jobEnded);

    std::shared_ptr<Mixer> mixer_;  // the job's while it runs, then finish()'s
    BackgroundJob job_;
    Completion<bool> jobEnded_;
};

}  // namespace quillo
