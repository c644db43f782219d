// The engine's front end through the real binary: which arguments pick which job, what the
// control loop answers itself, and that every path ends with exit status 0.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/engine_process.h"
#include "support/scratch_directory.h"

namespace quillo::test {
namespace {

const std::string kNoRecording = R"({"type":"error","message":"There is no recording in progress."})";

class CliTest : public ::testing::Test {
protected:
    // Keep the engine off the developer's own session bus and sound server: nothing plays,
    // nothing answers.
    static void SetUpTestSuite() {
        runtimeDirectory_ = std::make_unique<ScratchDirectory>();
        setenv("XDG_RUNTIME_DIR", runtimeDirectory_->path().c_str(), 1);
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("PULSE_SERVER");
    }
    static void TearDownTestSuite() { runtimeDirectory_.reset(); }

    // Runs the engine with `arguments`, sends `lines` (each followed by a line feed), closes
    // its input unless told not to, and returns every line it writes until it ends.
    static std::vector<std::string> run(const std::vector<std::string>& arguments, const std::vector<std::string>& lines,
                                        bool closeInput = true) {
        EngineProcess engine(arguments);
        for (const auto& line : lines) engine.send(line);
        if (closeInput) engine.closeInput();
        auto output = engine.readAll();
        EXPECT_EQ(engine.waitForExit(), 0) << "the engine must end, and with status 0";
        EXPECT_EQ(engine.standardError(), "") << "no diagnostics are due here";
        return output;
    }

private:
    static inline std::unique_ptr<ScratchDirectory> runtimeDirectory_;
};

TEST_F(CliTest, LoopAnswersWhatItHandlesItselfAndEndsWithItsInput) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
        std::vector<std::string> output;
    } cases[] = {
        {"input closed at once", {}, {}, {}},
        {"unknown op", {}, {R"({"op":"record"})"}, {R"({"type":"error","message":"Unknown op record."})"}},
        {"empty op", {}, {R"({"op":""})"}, {R"({"type":"error","message":"Unknown op ."})"}},
        {"ops are case-sensitive",
         {},
         {R"({"op":"Start","sessionId":"s","directory":"/nonexistent/quillo"})"},
         {R"({"type":"error","message":"Unknown op Start."})"}},
        {"op text goes back escaped",
         {},
         {R"({"op":"a/b \"r\u00e9\"\t"})"},
         {"{\"type\":\"error\",\"message\":\"Unknown op a\\/b \\\"r\xc3\xa9\\\"\\t.\"}"}},
        {"start without directory",
         {},
         {R"({"op":"start","sessionId":"s"})"},
         {R"({"type":"error","message":"start needs sessionId and directory."})"}},
        {"start with a null sessionId",
         {},
         {R"({"op":"start","sessionId":null,"directory":"/nonexistent/quillo"})"},
         {R"({"type":"error","message":"start needs sessionId and directory."})"}},
        {"finalize without directory does nothing and reading goes on",
         {},
         {R"({"op":"finalize","sessionId":"s"})", R"({"op":"next"})"},
         {R"({"type":"error","message":"Unknown op next."})"}},
        {"empty line ends the loop", {}, {R"({"op":"a"})", "", R"({"op":"b"})"}, {R"({"type":"error","message":"Unknown op a."})"}},
        {"line of spaces ends the loop", {}, {R"({"op":"a"})", "  ", R"({"op":"b"})"}, {R"({"type":"error","message":"Unknown op a."})"}},
        {"undecodable line ends the loop",
         {},
         {R"({"op":"a"})", R"({"op":5})", R"({"op":"b"})"},
         {R"({"type":"error","message":"Unknown op a."})"}},
        {"unknown sub-command", {"help"}, {R"({"op":"x"})"}, {R"({"type":"error","message":"Unknown op x."})"}},
        {"sub-commands are case-sensitive", {"PROBE"}, {R"({"op":"x"})"}, {R"({"type":"error","message":"Unknown op x."})"}},
        {"finalize without a directory", {"finalize"}, {R"({"op":"x"})"}, {R"({"type":"error","message":"Unknown op x."})"}},
        {"record without a directory", {"record"}, {R"({"op":"x"})"}, {R"({"type":"error","message":"Unknown op x."})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.arguments, c.lines), c.output);
    }
}

// Without a sound server there is no microphone, and that is what a start reports, from
// the control loop and from the record job alike.
TEST_F(CliTest, StartWithoutASoundServerFindsNoMicrophone) {
    ScratchDirectory scratch;
    const std::string nowhere = "unix:" + (scratch.path() / "no-server").string();
    setenv("PULSE_SERVER", nowhere.c_str(), 1);
    const std::string directory = (scratch.path() / "s1").string();
    const std::string unavailable = R"({"type":"error","message":"The microphone is not available."})";
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    } cases[] = {
        {"start command", {}, {nlohmann::json{{"op", "start"}, {"sessionId", "s1"}, {"directory", directory}}.dump()}},
        {"record sub-command", {"record", directory}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.arguments, c.lines), std::vector<std::string>{unavailable});
    }
    unsetenv("PULSE_SERVER");
}

TEST_F(CliTest, SessionCommandsReachTheSession) {
    EXPECT_EQ(run({}, {R"({"op":"pause"})", R"({"op":"resume"})", R"({"op":"stop"})"}),
              (std::vector<std::string>{kNoRecording, kNoRecording, kNoRecording}));
}

TEST_F(CliTest, QuitStopsTheSessionAndEndsWithoutEndOfInput) {
    // The input stays open: only "quit" can end the engine here, and nothing after it runs.
    EXPECT_EQ(run({}, {R"({"op":"quit"})", R"({"op":"x"})"}, /*closeInput=*/false), std::vector<std::string>{kNoRecording});
}

TEST_F(CliTest, ProbeSubcommandWritesOneProbeAndReadsNoInput) {
    const auto output = run({"probe", "ignored", "arguments"}, {}, /*closeInput=*/false);
    ASSERT_EQ(output.size(), 1u);
    const auto event = nlohmann::json::parse(output[0], nullptr, false);
    EXPECT_EQ(event.value("type", ""), "probe") << output[0];
    EXPECT_TRUE(event.value("systemAudio", "") == "granted" || event.value("systemAudio", "") == "denied") << output[0];
}

TEST_F(CliTest, NowPlayingWithNothingPlayingHasOnlyItsType) {
    EXPECT_EQ(run({"now-playing-bundle"}, {}, /*closeInput=*/false), std::vector<std::string>{R"({"type":"now-playing"})"});
}

}  // namespace
}  // namespace quillo::test
