#include "cli/record_job.h"

#include <chrono>
#include <exception>

#include "core/dispatch/background_job.h"
#include "core/dispatch/completion.h"
#include "core/line_io.h"

namespace quillo {

namespace {

constexpr std::chrono::hours kRecordingLength{1};

// Blocks for `length` on the continuous clock, so time the machine spends asleep counts.
void waitContinuously(std::chrono::nanoseconds length) {
    Completion<bool> elapsed;
    BackgroundJob::start(Priority::utility, [elapsed, length](const CancellationToken& token) {
        token.sleepFor(length);
        elapsed.set(true);
    });
    elapsed.wait();
}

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
    waitContinuously(kRecordingLength);
    session.stop();
}

}  // namespace quillo
