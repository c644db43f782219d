#include "cli/record_job.h"

#include <chrono>
#include <exception>

#include "dispatch/continuous_clock.h"
#include "core/line_io.h"

namespace quillo {

namespace {

constexpr std::chrono::hours kRecordingLength{1};

}  // namespace

void runRecordJob(CaptureSession& session, const std::string& directory) {
    const std::string sessionId = CaptureSession::identifierOf(directory);
    session.requestRecordPermission();  // asked for the prompt's sake; the answer is not used
    try {
        session.start(sessionId, directory);
    } catch (const std::exception& failure) {
        LineIO::write(OutgoingEvent::error(failure.what()));
        return;
    }
    // The hour counts time asleep too. This wait cannot fail: whatever happens, the job
    // goes on to stop, which drains both tracks and makes the mix.
    sleepContinuously(kRecordingLength);
    session.stop();
}

}  // namespace quillo
