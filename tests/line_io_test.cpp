/*
 * Feeds bytes through real pipes to the line and command readers, and reads back what the event
 * writer puts out. Small inputs are written whole before reading starts, while large ones come
 * from a second thread, because a full pipe blocks its writer until someone reads. Closing the
 * write end is what gives a reader its end of input, so the last empty result can be expected only
 * after that.
 */
#include "core/line_io.h"

#include <chrono>
#include <future>
#include <limits>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

namespace quillo {
namespace {

// A pipe whose write end a test feeds (from another thread when the input is large).
class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
    ~Pipe() {
        closeWriteEnd();
        ::close(fds_[0]);
    }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    // One call may take only part of the bytes, so the rest is offered again until nothing is
    // left.
    void write(std::string_view bytes) const {
        while (!bytes.empty()) {
            const ssize_t written = ::write(fds_[1], bytes.data(), bytes.size());
            ASSERT_GT(written, 0);
            bytes.remove_prefix(static_cast<size_t>(written));
        }
    }
    // The descriptor becomes -1, so the destructor can call this again after a test has closed the
    // end itself.
    void closeWriteEnd() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    // Returns only at end of input, so the write end has to be closed at some point or this blocks
    // for good.
    std::string readAll() const {
        std::string all;
        char chunk[65536];
        ssize_t received;
        while ((received = ::read(fds_[0], chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<size_t>(received));
        return all;
    }

private:
    int fds_[2] = {-1, -1};
};

// A line feed takes at most one carriage return with it: "x\r\r\n" gives "x\r", and a final "\r"
// without a line feed stays in its line. Empty input gives no line, while "\n\r\n" gives two empty
// ones.
TEST(LineReader, SplitsLinesAndRemovesTerminators) {
    const struct {
        const char* input;
        std::vector<std::string> lines;
    } cases[] = {
        {"", {}},
        {"a\n", {"a"}},
        {"a\nb\r\nc", {"a", "b", "c"}},
        {"\n\r\n", {"", ""}},
        {"x\r\r\n", {"x\r"}},
        {"only a carriage return at the end\r", {"only a carriage return at the end\r"}},
        {"\r", {"\r"}},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        pipe.write(c.input);
        pipe.closeWriteEnd();
        LineReader reader(pipe.readEnd());
        for (const auto& expected : c.lines) EXPECT_EQ(reader.readLine(), expected) << c.input;
        EXPECT_EQ(reader.readLine(), std::nullopt) << c.input;
        EXPECT_EQ(reader.readLine(), std::nullopt) << "end of input stays the end: " << c.input;
    }
}

// The op of each readCommand call in turn; "-" stands for none.
std::vector<std::string> opsRead(LineReader& reader, size_t calls) {
    std::vector<std::string> ops;
    // A fixed number of calls rather than a loop until none, since none stands for a refused line
    // as well as for the end of input.
    for (size_t i = 0; i < calls; ++i) {
        const auto command = LineIO::readCommand(reader);
        ops.push_back(command ? command->op : "-");
    }
    return ops;
}

// A parent may hand over a non-blocking input: an empty pipe is then a wait for the next
// line, and only the closed pipe ends the input.
TEST(LineReader, NonBlockingInputWaitsForItsLines) {
    Pipe input;
    ASSERT_EQ(::fcntl(input.readEnd(), F_SETFL, ::fcntl(input.readEnd(), F_GETFL) | O_NONBLOCK), 0);
    LineReader reader(input.readEnd());
    input.write("first\n");
    EXPECT_EQ(reader.readLine(), "first");
    // The pipe is empty now; the reader must still be waiting when the next line comes.
    auto next = std::async(std::launch::async, [&] { return std::vector{reader.readLine(), reader.readLine()}; });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    input.write("second\n");
    input.closeWriteEnd();
    // Braces evaluate their elements left to right, so the two reads are in input order.
    EXPECT_EQ(next.get(), (std::vector<std::optional<std::string>>{"second", std::nullopt}));
}

// Each refused line costs one "-", so an object split over two lines gives two. The last "-" of
// every case is the end of input.
TEST(ReadCommand, YieldsNoneForWhatIsNotACommandButReadsOn) {
    const struct {
        const char* name;
        const char* input;
        std::vector<std::string> ops;
    } cases[] = {
        {"CRLF", "{\"op\":\"stop\"}\r\n{\"op\":\"pause\"}\n", {"stop", "pause", "-"}},
        {"last line without a line feed", "{\"op\":\"stop\"}\n{\"op\":\"pause\"}", {"stop", "pause", "-"}},
        {"empty line before more input", "\n{\"op\":\"stop\"}\n", {"-", "stop", "-"}},
        {"spaces only", "   \n{\"op\":\"stop\"}\n", {"-", "stop", "-"}},
        {"lone carriage return", "\r\n{\"op\":\"stop\"}\n", {"-", "stop", "-"}},
        {"object over two lines", "{\"op\":\n\"stop\"}\n{\"op\":\"pause\"}\n", {"-", "-", "pause", "-"}},
        {"white space around the object", " \t{\"op\":\"stop\"} \r\n", {"stop", "-"}},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        pipe.write(c.input);
        pipe.closeWriteEnd();
        LineReader reader(pipe.readEnd());
        EXPECT_EQ(opsRead(reader, c.ops.size()), c.ops) << c.name;
    }
}

// A command padded with an ignored key to exactly `length` bytes.
std::string paddedCommand(const std::string& op, size_t length) {
    std::string command = "{\"op\":\"" + op + "\",\"pad\":\"\"}";
    // Two before the end is between the quotes of the empty pad value. The unpadded "stop" command
    // has 22 bytes, so a length of 30 inserts 8. A length below the unpadded size would wrap
    // around in the subtraction.
    command.insert(command.size() - 2, length - command.size(), 'x');
    return command;
}

TEST(ReadCommand, LineAtTheLimitIsReadAndOneBeyondIsRefused) {
    Pipe pipe;
    // The first line has exactly the limit before its "\r\n", which shows that the terminator does
    // not count. The second is one byte longer, and the third shows that reading goes on after the
    // refusal.
    const std::string input = paddedCommand("stop", LineReader::kMaxLineBytes) + "\r\n" +
                              paddedCommand("pause", LineReader::kMaxLineBytes + 1) + "\n{\"op\":\"resume\"}\n";
    std::thread writer([&] {
        pipe.write(input);
        pipe.closeWriteEnd();
    });
    LineReader reader(pipe.readEnd());
    EXPECT_EQ(opsRead(reader, 4), (std::vector<std::string>{"stop", "-", "resume", "-"}));
    writer.join();
}

TEST(ReadCommand, OverlongLineIsRefusedWithoutWaitingForItsEnd) {
    Pipe pipe;
    std::promise<void> refused;
    // Written by the writer thread and read only after the join, so it needs no lock.
    bool writerGaveUp = false;
    std::thread writer([&] {
        pipe.write(std::string(3 * LineReader::kMaxLineBytes, 'x'));
        // A reader that holds out for the line feed would keep us waiting here.
        writerGaveUp = refused.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::timeout;
        // Still the same line up to the line feed. The reader must not take these bytes for a new
        // line, or a second "-" would come before "stop".
        pipe.write(std::string(LineReader::kMaxLineBytes, 'y') + "\n{\"op\":\"stop\"}\n");
        pipe.closeWriteEnd();
    });
    LineReader reader(pipe.readEnd());
    EXPECT_EQ(LineIO::readCommand(reader), std::nullopt);
    refused.set_value();
    // The rest of the long line is dropped; the reader then goes on with the next line.
    EXPECT_EQ(opsRead(reader, 2), (std::vector<std::string>{"stop", "-"}));
    writer.join();
    EXPECT_FALSE(writerGaveUp) << "the reader waited for the end of the over-long line";
}

TEST(LineIOWrite, DropsUnencodableEventsAndWritesTheNext) {
    Pipe pipe;
    // JSON has no form for NaN, so this event cannot be encoded; the expected output begins
    // directly with the next event, without a blank or partial line.
    LineIO::write(OutgoingEvent::tick(5, std::numeric_limits<float>::quiet_NaN(), 0.0f), pipe.writeEnd());
    LineIO::write(OutgoingEvent::stopped("s", "/tmp/s/mix.m4a", 9), pipe.writeEnd());
    pipe.closeWriteEnd();
    EXPECT_EQ(pipe.readAll(), "{\"type\":\"stopped\",\"sessionId\":\"s\",\"m4aPath\":\"\\/tmp\\/s\\/mix.m4a\",\"durationMs\":9}\n");
}

TEST(LineIOWrite, ConcurrentWritersNeverInterleaveLines) {
    // Lines far beyond PIPE_BUF, so the kernel alone would not keep them whole.
    constexpr int kLinesPerWriter = 200;
    // Different letters and lengths make a piece of one message inside the other show up as a line
    // of its own kind.
    const std::string messages[] = {std::string(20000, 'a'), std::string(30000, 'b')};
    Pipe pipe;
    std::vector<std::thread> writers;
    for (const auto& message : messages) {
        writers.emplace_back([&pipe, &message] {
            for (int i = 0; i < kLinesPerWriter; ++i) LineIO::write(OutgoingEvent::error(message), pipe.writeEnd());
        });
    }
    // Has to read while the writers run: 200 lines of 20000 and 200 of 30000 letters are 10
    // million bytes, more than the pipe holds, so joining the writers first would hang.
    auto everything = std::async(std::launch::async, [&pipe] { return pipe.readAll(); });
    for (auto& writer : writers) writer.join();
    pipe.closeWriteEnd();

    std::map<std::string, int> linesSeen;
    const std::string all = everything.get();
    size_t start = 0;
    // Each step moves past one line feed, so the position equals the total size afterwards only
    // when the output ends with one.
    for (size_t feed; (feed = all.find('\n', start)) != std::string::npos; start = feed + 1) {
        ++linesSeen[all.substr(start, feed - start)];
    }
    EXPECT_EQ(start, all.size()) << "output ends in a partial line";
    std::map<std::string, int> expected;
    // The encoded event is compared without a line feed, as the split above leaves it out. A mixed
    // line would add a key or lower a count of 200.
    for (const auto& message : messages) expected[*encodeEvent(OutgoingEvent::error(message))] = kLinesPerWriter;
    EXPECT_TRUE(linesSeen == expected) << "lines were split or mixed";
}

}  // namespace
}  // namespace quillo
