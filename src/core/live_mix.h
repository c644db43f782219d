// The stereo mix made while a recording runs. It follows "mic.caf" and "system.caf" as their
// writers append to them and encodes them, by the stop-time encoder's rules, into a
// temporary file beside them; at the end only the last moments are left to encode, and the
// file takes the name "mix.m4a" once it is complete.
//
// It reads the files, never the capture path, on a background job at utility priority, and
// holds a fixed amount of memory whatever the length. It mixes as far as both tracks are
// written, and what a track writer has written is final: every block is placed by when it
// was captured, so nothing later lands before a track's end. Where a source stalls or there
// is none, the writers are asked to settle their tracks (silence for the time no block came
// for, up to a little while ago), so the mix never waits on one track while the other goes on,
// and never has to guess. Whatever goes wrong (a full disk, an encoder error, a track that
// cannot be followed), the recording goes on untouched, and finish() says so, so that the
// caller makes the mix from the tracks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "dispatch/background_job.h"
#include "dispatch/completion.h"
#include "base/recording_clock.h"

namespace quillo {

class CAFWriter;

class LiveMix {
public:
    // The name of the mix while it is being made.
    static constexpr const char* kTemporaryName = ".mix.m4a.partial";
    // How often the job looks for new frames.
    static constexpr std::chrono::milliseconds kFollowPeriod{500};
    // How long a track waits for the blocks of a moment before it is settled with silence:
    // longer than any source takes to deliver what it captured, and the most the mix falls
    // behind a stalled source.
    static constexpr std::chrono::seconds kSettleAfter{2};

    // Begins following the tracks of `directory`, written by `mic` and `system` (either may
    // be missing: a track without a writer is silent), and settles them on `clock`. Throws
    // when the job cannot be started; the recording does not need it.
    static std::shared_ptr<LiveMix> start(const std::filesystem::path& directory, std::shared_ptr<CAFWriter> mic,
                                          std::shared_ptr<CAFWriter> system,
                                          std::function<RecordingClock::time_point()> clock);
    // Ends the job if it still runs; the temporary file is left to whoever finalizes.
    ~LiveMix();
    LiveMix(const LiveMix&) = delete;
    LiveMix& operator=(const LiveMix&) = delete;

    // Once both tracks are closed: mixes what is left, completes the file, puts it on the
    // disk and gives it the name "mix.m4a"; returns the mix's length in whole milliseconds
    // (the stop-time encoder's arithmetic, `durationHint` seconds for less than a
    // millisecond). Throws PlatformError when the live mix was given up or cannot be
    // completed, or when it holds no frame; the temporary file is gone then and nothing was
    // named "mix.m4a". Does not wait for the job to finish a catch-up it is in the middle of.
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
