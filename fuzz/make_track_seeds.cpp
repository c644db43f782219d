// Writes the seeds of the track fuzzer into the directory named: short tracks as the engine's
// own writer leaves them (closed, empty, and as a killed engine leaves one: still open, with
// a pause and a gap placed in it), and as other tools write them (other sample formats and
// channel counts, made with the ffmpeg tool). Small on purpose: a seed is a starting point
// for the fuzzer's changes, not a test of length. Build the target make_track_seeds in the
// fuzz build and run it again when the track layout changes:
//   build/fuzz/fuzz/make_track_seeds fuzz/seeds/track_reader_fuzz
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "core/caf_writer.h"
#include "core/recording_timeline.h"
#include "media/audio_buffer.h"

namespace fs = std::filesystem;
using namespace quillo;
using namespace std::chrono_literals;

namespace {

// `frames` of a 440 Hz tone at 48 kHz, mono.
std::unique_ptr<PcmBuffer> tone(uint32_t frames) {
    auto block = PcmBuffer::make(AudioFormat::standard(48000, 1), frames);
    block->setFrameLength(frames);
    for (uint32_t i = 0; i < frames; ++i) block->floatChannel(0)[i] = 0.5f * float(std::sin(2 * M_PI * 440 * i / 48000));
    return block;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_track_seeds DIRECTORY\n";
        return 2;
    }
    const fs::path directory = argv[1];
    fs::create_directories(directory);

    auto closed = CAFWriter::make(directory / "closed.caf");
    closed->open(AudioFormat::standard(48000, 1));
    closed->write(*tone(256), RecordingClock::now());
    closed->close();

    auto empty = CAFWriter::make(directory / "empty.caf");
    empty->open(AudioFormat::standard(48000, 1));
    empty->close();

    // What a killed engine leaves: the file as it stands while the writer still has it open.
    const auto origin = RecordingClock::now();
    auto timeline = std::make_shared<RecordingTimeline>(origin);
    const fs::path open = directory / "open.caf.writing";
    auto killed = CAFWriter::make(open);
    killed->placeOn(timeline, CAFWriter::Role::reference);
    killed->open(AudioFormat::standard(48000, 1));
    killed->write(*tone(128), origin);
    timeline->pause(origin + 2ms);
    timeline->resume(origin + 3ms);
    killed->write(*tone(128), origin + 4ms);  // part of it inside the pause
    killed->write(*tone(64), origin + 10ms);  // after a gap
    killed->framesWritten();
    fs::copy_file(open, directory / "killed.caf", fs::copy_options::overwrite_existing);
    killed->close();
    fs::remove(open);

    struct Tool {
        const char* name;
        const char* codec;
        int channels;
    };
    for (const Tool& tool : {Tool{"int16-stereo", "pcm_s16le", 2}, Tool{"int24-mono", "pcm_s24le", 1},
                             Tool{"float-big-endian-6-channels", "pcm_f32be", 6}}) {
        const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 0.002 -ac " +
                                    std::to_string(tool.channels) + " -c:a " + tool.codec + " '" +
                                    (directory / (std::string(tool.name) + ".caf")).string() + "'";
        if (std::system(command.c_str()) != 0) {
            std::cerr << "failed: " << command << "\n";
            return 1;
        }
    }
    return 0;
}
