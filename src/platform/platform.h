// Every service of the operating system the engine uses, one factory or object per port.
// Platform::host() gives the real backends; tests assemble one from fakes.
#pragma once

#include <functional>
#include <memory>

#include "base/recording_clock.h"
#include "platform/audio_input.h"
#include "platform/audio_process_list.h"
#include "platform/media_remote.h"
#include "platform/record_permission.h"
#include "platform/screen_audio_stream.h"
#include "platform/system_audio_tap.h"
#include "platform/window_list.h"

namespace quillo {

struct Platform {
    std::function<std::unique_ptr<AudioInput>()> makeAudioInput;
    std::function<std::unique_ptr<SystemAudioTap>()> makeSystemAudioTap;
    std::function<std::unique_ptr<ScreenAudioStream>()> makeScreenAudioStream;
    std::shared_ptr<RecordPermission> recordPermission;
    std::shared_ptr<AudioProcessList> audioProcessList;
    std::shared_ptr<WindowList> windowList;
    std::function<std::unique_ptr<MediaRemote>()> makeMediaRemote;
    std::shared_ptr<RunningApplications> runningApplications;
    // The recording clock's present moment: what pauses, the watchdog and the live mix go by,
    // on the clock the backends stamp their blocks with.
    std::function<RecordingClock::time_point()> recordingClock = RecordingClock::now;

    // The backends of the machine the engine runs on. Called once, before the engine starts
    // any thread: it prepares the process's environment for them.
    static Platform host();
};

}  // namespace quillo
