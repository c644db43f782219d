// The control loop: one command per line from the parent, each turned into one call on the
// session or the monitor, the next line read only once that call is done.
#pragma once

#include "core/capture_session.h"
#include "core/line_io.h"
#include "core/mic_monitor.h"

namespace quillo {

// Serves commands until "quit" (after which the monitor and the session are stopped) or
// until the input ends or brings an empty or undecodable line (after which the monitor is
// stopped and every captured block is let reach its track; a recording in progress is
// left for a later "finalize").
void runControlLoop(LineReader& input, CaptureSession& session, MicMonitor& monitor);

}  // namespace quillo
