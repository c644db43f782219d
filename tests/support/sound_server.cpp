#include "support/sound_server.h"

#include "support/failure_report.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kScript = fs::path(QUILLO_SOURCE_DIR) / "scripts" / "sound-server";

// Starts a program with its arguments (no shell in between); its stdout goes to
// `outputFd` (or /dev/null), stderr stays ours. It runs in a session of its own, as an
// application the user started: not a helper of this process, whose sounds an engine run
// by this process leaves out.
pid_t spawn(const std::vector<std::string>& arguments, int outputFd = -1) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    int error = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot run " + arguments[0] + ": " + std::strerror(error));
    return pid;
}

int waitForChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct CommandResult {
    int status;
    std::string output;
};

CommandResult runCommand(const std::vector<std::string>& arguments) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid;
    try {
        pid = spawn(arguments, pipeFds[1]);
    } catch (...) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        throw;
    }
    close(pipeFds[1]);
    std::string output;
    char chunk[4096];
    ssize_t got;
    while ((got = read(pipeFds[0], chunk, sizeof chunk)) != 0) {
        if (got > 0) output.append(chunk, static_cast<size_t>(got));
        else if (errno != EINTR) break;
    }
    close(pipeFds[0]);
    return {waitForChild(pid), output};
}

std::string runChecked(const std::vector<std::string>& arguments) {
    CommandResult result = runCommand(arguments);
    if (result.status != 0) throw std::runtime_error(arguments[0] + " " + arguments[1] + " failed");
    return result.output;
}

// Names end up inside module arguments, where spaces and '=' would add arguments of their own.
void checkDeviceName(const std::string& name) {
    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
    if (!plain) throw std::invalid_argument("not a plain device name: " + name);
}

const char* const kExportedNames[] = {"PULSE_SERVER", "XDG_RUNTIME_DIR", "PULSE_COOKIE"};

}  // namespace

struct SoundServer::Playback::Child {
    pid_t pid;
    bool reaped = false;
    int status = -1;

    int reap() {
        if (!reaped) {
            status = waitForChild(pid);
            reaped = true;
        }
        return status;
    }
};

bool SoundServer::Playback::wait() { return child_ && child_->reap() == 0; }

void SoundServer::Playback::stop() {
    if (!child_ || child_->reaped) return;
    ::kill(child_->pid, SIGTERM);
    child_->reap();
}

SoundServer::~SoundServer() {
    try {
        stop();
    } catch (...) {
    }
}

void SoundServer::start() {
    if (!directory_.empty()) return;
    const char* choice = std::getenv("QUILLO_SOUND_SERVER");
    pipeWire_ = choice && std::string(choice) == "pipewire";

    CommandResult started = runCommand({kScript.string(), "start"});
    if (started.status != 0) throw std::runtime_error("scripts/sound-server start failed");
    for (const char* name : kExportedNames) {
        const char* value = std::getenv(name);
        savedEnvironment_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::istringstream lines(started.output);
    for (std::string line; std::getline(lines, line);) {
        const std::string prefix = "export ";
        auto equals = line.find('=');
        if (line.rfind(prefix, 0) != 0 || equals == std::string::npos) continue;
        std::string name = line.substr(prefix.size(), equals - prefix.size());
        std::string value = line.substr(equals + 1);
        setenv(name.c_str(), value.c_str(), 1);
        if (name == "XDG_RUNTIME_DIR") directory_ = value;
    }
    if (directory_.empty()) throw std::runtime_error("scripts/sound-server start named no directory");
}

void SoundServer::stopPlaybacks() {
    for (auto& playback : playbacks_) Playback(playback).stop();
    playbacks_.clear();
}

std::string SoundServer::diagnostics() const {
    if (directory_.empty()) return {};
    std::vector<std::filesystem::path> logs;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_ / "logs", error)) logs.push_back(entry.path());
    std::sort(logs.begin(), logs.end());
    // What was linked to what, or what was recording and playing, as the test ended.
    std::string graph = pipeWire_ ? "--- the graph's links (pw-link -l)\n" + runCommand({"pw-link", "-l"}).output
                                  : "--- what records and what plays (pactl)\n" +
                                        runCommand({"pactl", "list", "short", "source-outputs"}).output +
                                        runCommand({"pactl", "list", "short", "sink-inputs"}).output;
    return logTails(logs) + graph;
}

void SoundServer::stop() {
    // A test of its own server that failed shows what the server said.
    if (::testing::Test::HasFailure() && ::testing::UnitTest::GetInstance()->current_test_info()) {
        std::cout << diagnostics() << std::flush;
    }
    stopPlaybacks();
    for (auto& keeper : keepers_) Playback(keeper).stop();
    keepers_.clear();
    if (directory_.empty()) return;
    if (frozen_) thawEverything();
    CommandResult stopped = runCommand({kScript.string(), "stop", directory_.string()});
    directory_.clear();
    for (const auto& [name, value] : savedEnvironment_) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    savedEnvironment_.clear();
    if (stopped.status != 0) throw std::runtime_error("scripts/sound-server stop failed");
}

// The processes the script started, as it recorded them ("pid name" lines).
std::vector<std::pair<pid_t, std::string>> SoundServer::serverProcesses() const {
    std::vector<std::pair<pid_t, std::string>> processes;
    std::ifstream list(directory_ / "pids");
    pid_t pid;
    std::string name;
    while (list >> pid >> name) {
        // Only while the pid still runs what was started.
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string running;
        if (std::getline(comm, running) && name.rfind(running, 0) == 0) processes.emplace_back(pid, name);
    }
    return processes;
}

void SoundServer::kill() {
    for (const auto& [pid, name] : serverProcesses()) ::kill(pid, SIGKILL);
    frozen_ = false;
}

void SoundServer::restart(std::chrono::milliseconds downFor) {
    // The session bus stays, as it does in a desktop session.
    for (const auto& [pid, name] : serverProcesses()) {
        if (name != "dbus-daemon") ::kill(pid, SIGKILL);
    }
    frozen_ = false;
    stopPlaybacks();
    std::this_thread::sleep_for(downFor);
    if (runCommand({kScript.string(), "restart", directory_.string()}).status != 0) {
        throw std::runtime_error("scripts/sound-server restart failed");
    }
}

// Only the process that speaks the protocol: the clients' requests go unanswered while
// their connections stay open.
void SoundServer::signalServer(int signal, bool everything) {
    for (const auto& [pid, name] : serverProcesses()) {
        const bool server = name == "pulseaudio" || name == "pipewire-pulse" ||
                            (everything && (name == "pipewire" || name == "wireplumber"));
        if (server) ::kill(pid, signal);
    }
}

void SoundServer::freezeEverything() {
    signalServer(SIGSTOP, true);
    frozen_ = true;
}

void SoundServer::thawEverything() {
    signalServer(SIGCONT, true);
    frozen_ = false;
}

void SoundServer::signalProcess(const std::string& name, int signal) {
    for (const auto& [pid, processName] : serverProcesses()) {
        if (processName == name) ::kill(pid, signal);
    }
}

void SoundServer::freezeSessionManager() {
    signalProcess("wireplumber", SIGSTOP);
    frozen_ = true;
}

void SoundServer::thawSessionManager() {
    signalProcess("wireplumber", SIGCONT);
    frozen_ = false;
}

void SoundServer::freeze() {
    signalServer(SIGSTOP);
    frozen_ = true;
}

void SoundServer::thaw() {
    signalServer(SIGCONT);
    frozen_ = false;
}

SoundServer::Playback SoundServer::play(const std::string& sink, const fs::path& soundFile) {
    // At the low latency a call application plays at (paplay's default buffers two seconds).
    std::vector<std::string> arguments{"paplay", "--latency-msec=30", soundFile.string()};
    if (!sink.empty()) {
        checkDeviceName(sink);
        arguments.insert(arguments.begin() + 1, "--device=" + sink);
    }
    auto child = std::make_shared<Playback::Child>(Playback::Child{spawn(arguments)});
    playbacks_.push_back(child);
    return Playback(child);
}

SoundServer::Playback SoundServer::playTone(const std::string& sink, double frequency, double seconds) {
    const fs::path tone = directory_ / ("tone-" + std::to_string(++tones_) + ".wav");
    runChecked({"sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth", std::to_string(seconds),
                "sine", std::to_string(frequency), "gain", "-6"});
    return play(sink, tone);
}

uint32_t SoundServer::loadNullSink(const std::string& name, int rate) {
    checkDeviceName(name);
    std::string output = runChecked(
        {"pactl", "load-module", "module-null-sink", "sink_name=" + name, "rate=" + std::to_string(rate), "channels=2"});
    if (!pipeWire_) {
        // As scripts/sound-server does for its own sinks: a low-latency reader keeps the
        // sink rendering in small steps, as a sound card would.
        keepers_.push_back(std::make_shared<Playback::Child>(Playback::Child{
            spawn({"parecord", "--latency-msec=10", "--raw", "--device=" + name + ".monitor", "/dev/null"})}));
        // Before that reader came, the new sink rendered up to two seconds ahead, and it
        // renders nothing (its monitor hears nothing) until real time has caught up with it.
        // A sound card that was open for a while has no such start.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (sinkLatencyMicroseconds(name) > 100000 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return static_cast<uint32_t>(std::stoul(output));
}

int64_t SoundServer::sinkLatencyMicroseconds(const std::string& sink) const {
    const CommandResult result = runCommand({"pactl", "list", "sinks"});
    std::istringstream lines(result.output);
    std::string line;
    bool inSink = false;
    while (std::getline(lines, line)) {
        const auto text = line.find_first_not_of(" \t");
        if (text == std::string::npos) continue;
        if (line.compare(text, 6, "Name: ") == 0) inSink = line.substr(text + 6) == sink;
        if (inSink && line.compare(text, 9, "Latency: ") == 0) return std::stoll(line.substr(text + 9));
    }
    return -1;
}

void SoundServer::unloadModule(uint32_t module) { runChecked({"pactl", "unload-module", std::to_string(module)}); }

std::string SoundServer::defaultSink() const {
    CommandResult result = runCommand({"pactl", "get-default-sink"});
    std::string name = result.output.substr(0, result.output.find('\n'));
    return result.status == 0 ? name : "";
}

void SoundServer::setDefaultSink(const std::string& name) {
    checkDeviceName(name);
    // PipeWire's session manager settles the default a moment after it is asked for.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        runChecked({"pactl", "set-default-sink", name});
        if (defaultSink() == name) return;
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the default sink did not become " + name);
        std::this_thread::sleep_for(100ms);
    }
}

}  // namespace quillo::test
