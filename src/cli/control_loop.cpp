#include "cli/control_loop.h"

#include <exception>
#include <string>

namespace quillo {

namespace {

void fail(std::string message) { LineIO::write(OutgoingEvent::error(std::move(message))); }

// Runs one command to its end. Failures of the called operation propagate to the caller.
void dispatch(const IncomingCommand& command, CaptureSession& session, MicMonitor& monitor) {
    const std::string& op = command.op;
    if (op == "start") {
        if (!command.sessionId || !command.directory) return fail("start needs sessionId and directory.");
        session.requestRecordPermission();  // the answer is not used: start finds out for itself
        session.start(*command.sessionId, *command.directory);
    } else if (op == "stop") {
        session.stop();
    } else if (op == "pause") {
        session.pause();
    } else if (op == "resume") {
        session.resume();
    } else if (op == "mic-check") {
        session.micCheck();
    } else if (op == "probe") {
        session.probe();
    } else if (op == "mic-monitor-start") {
        monitor.start();
    } else if (op == "mic-monitor-stop") {
        monitor.stop();
    } else if (op == "finalize") {
        if (command.directory) session.finalizeExisting(*command.directory);
    } else if (op == "quit") {
        monitor.stop();
        session.stop();
    } else {
        fail("Unknown op " + op + ".");
    }
}

}  // namespace

void runControlLoop(LineReader& input, CaptureSession& session, MicMonitor& monitor) {
    while (const auto command = LineIO::readCommand(input)) {
        try {
            dispatch(*command, session, monitor);
        } catch (const std::exception& failure) {
            fail(failure.what());
        }
        if (command->op == "quit") return;
    }
    // The parent closed our input or sent something that is not a command: it is done with
    // us. Leave the recording as it is, but let every captured block reach its file.
    monitor.stop();
    session.drainTracks();
}

}  // namespace quillo
