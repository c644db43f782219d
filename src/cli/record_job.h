// The one-shot "record" job: one recording of a fixed hour into a named directory.
#pragma once

#include <string>

#include "core/capture_session.h"

namespace quillo {

// Starts a recording into `directory`, keeps it running for one hour on the clock that
// counts through suspend, then stops it. A failed start is written as one "error" event.
void runRecordJob(CaptureSession& session, const std::string& directory);

}  // namespace quillo
