/*
 * Settles at construction which writer the source uses and whether it must open it, so openTrack()
 * can be called in both cases.
 */
#include "core/system_track_source.h"

#include <utility>

#include "core/session_files.h"

namespace quillo {

SystemTrackSource::SystemTrackSource(const std::filesystem::path& directory, std::shared_ptr<CAFWriter> continuedTrack,
                                     std::function<RecordingClock::time_point()> clock)
    : writer_(continuedTrack ? continuedTrack : CAFWriter::make(directory / session_files::kSystemTrack)),
      opensTrack_(continuedTrack == nullptr),
      clock_(std::move(clock)) {}

void SystemTrackSource::openTrack() {
    // Opening a continued track again would lose what it already holds.
    if (opensTrack_) writer_->open(outputFormat_);
}

}  // namespace quillo
