// quillo-capture: the engine's process. With a sub-command it runs that one job; without
// one it serves the parent's commands on standard input. It always exits with status 0.

#include <cerrno>
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "cli/control_loop.h"
#include "cli/record_job.h"
#include "core/capture_session.h"
#include "core/line_io.h"
#include "core/mic_monitor.h"
#include "core/now_playing.h"
#include "platform/platform.h"

namespace {

using namespace quillo;

void keepProcessQuiet() {
    // A parent that has gone away must not kill us mid-write; the write just fails.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // Standard output is the protocol and standard error our own diagnostics only.
    av_log_set_level(AV_LOG_QUIET);
}

// A standard descriptor the parent left closed would go to the first file we open, and
// event lines written to standard output would then land in a track. /dev/null keeps each
// of them taken.
void holdStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lower ones are open by now, so this one is the lowest free descriptor.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

// Runs the job the arguments name, or the control loop when they name none.
void runJob(const std::vector<std::string>& arguments, const Platform& platform, CaptureSession& session,
            MicMonitor& monitor) {
    const std::string job = arguments.empty() ? std::string() : arguments[0];
    if (job == "probe") {
        session.probe();
    } else if (job == "now-playing-bundle") {
        LineIO::write(OutgoingEvent::nowPlaying(NowPlaying::bundleId(platform)));
    } else if (job == "finalize" && arguments.size() >= 2) {
        session.finalizeExisting(arguments[1]);
    } else if (job == "record" && arguments.size() >= 2) {
        runRecordJob(session, arguments[1]);
    } else {
        LineReader input(STDIN_FILENO);
        runControlLoop(input, session, monitor);
    }
}

// Every operation reports its own failures as events: an exception that still gets here
// has nothing left to say, and the exit status is 0 on every path. The process leaves
// through _exit while the session and the monitor still exist, so no destructor, static
// destructor or thread join can hold up or crash the exit once the work is done.
[[noreturn]] void leave() { _exit(0); }

}  // namespace

int main(int argc, char** argv) {
    holdStandardDescriptors();
    keepProcessQuiet();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    try {
        const Platform platform = Platform::host();
        const EventSink sink = [](const OutgoingEvent& event) { LineIO::write(event); };
        // Both live for the whole process and serve every command and every job.
        const auto session = CaptureSession::make(platform, sink);
        const auto monitor = MicMonitor::make(platform, sink);
        try {
            runJob(arguments, platform, *session, *monitor);
        } catch (const std::exception&) {
        }
        leave();
    } catch (const std::exception&) {
    }
    leave();
}
