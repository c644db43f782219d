#include "core/mic_capture.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/capture_error.h"
#include "core/session_files.h"
#include "media/resampler.h"

namespace quillo {

std::shared_ptr<MicCapture> MicCapture::make(const Platform& platform, const std::filesystem::path& directory) {
    return std::shared_ptr<MicCapture>(
        new MicCapture(platform.makeAudioInput(), CAFWriter::make(directory / session_files::kMicTrack), platform.recordingClock));
}

MicCapture::MicCapture(std::unique_ptr<AudioInput> engine, std::shared_ptr<CAFWriter> writer,
                       std::function<RecordingClock::time_point()> clock)
    : engine_(std::move(engine)), writer_(std::move(writer)), clock_(std::move(clock)) {}

// The input goes first: its backend disconnects the tap, waiting for a block in flight,
// before anything the tap uses is gone. stop() is the owner's business.
MicCapture::~MicCapture() { engine_.reset(); }

namespace {
// Room for the blocks that wait for a converter: five seconds of a 48 kHz stereo input, half
// a second of 96 kHz on eight channels, where a converter takes milliseconds to make. Left
// unwritten, its pages cost nothing until used.
constexpr size_t kHeldSamples = size_t(1) << 19;
constexpr size_t kHeldBlocks = 256;
}  // namespace

// What converts one input format into the track's: the converter and the blocks made for
// it, so that the capture thread allocates nothing per block.
struct MicCapture::Conversion {
    AudioFormat input;
    std::unique_ptr<Resampler> converter;  // none: the pair is refused, and its blocks dropped
    std::unique_ptr<PcmBuffer> converted;  // what the converter gives for a tap block
    std::unique_ptr<PcmBuffer> silence;    // a tap block of silence in the input format
    std::unique_ptr<PcmBuffer> replay;     // a block that waited, taken out of the storage

    // Never throws; nullptr only without memory for the description itself.
    static std::unique_ptr<Conversion> make(const AudioFormat& input, const AudioFormat& output) noexcept {
        std::unique_ptr<Conversion> conversion(new (std::nothrow) Conversion{});
        if (!conversion) return nullptr;
        conversion->input = input;
        try {
            // Steerable, so that the track can follow the reference clock without a cut.
            conversion->converter = Resampler::make(input, output, Resampler::Rate::steerable);
            if (!conversion->converter) return conversion;
            // As large as the converter may need for a tap block and what it still holds: a
            // slow input (8 kHz) gives six output frames for each frame it delivers.
            conversion->converted = PcmBuffer::make(output, conversion->converter->maxOutputFrames(2 * kTapFrames));
            conversion->silence = PcmBuffer::make(input, kTapFrames);
            conversion->replay = PcmBuffer::make(input, kTapFrames);
        } catch (const std::exception&) {
        }
        if (!conversion->converted || !conversion->silence || !conversion->replay) conversion->converter.reset();
        return conversion;
    }
};

// Makes converters on a thread of its own, one at a time, as the capture thread asks. The
// capture thread neither waits nor allocates to ask or to take the answer (atomics, and a
// wake-up of the maker), and hands the converters it is done with back to be destroyed here.
class MicCapture::ConversionMaker {
public:
    explicit ConversionMaker(const AudioFormat& output) : output_(output), thread_([this] { run(); }) {}
    ~ConversionMaker() {
        stopping_.store(true, std::memory_order_release);
        asked_.fetch_add(1, std::memory_order_release);
        asked_.notify_one();
        thread_.join();
        delete made_.load(std::memory_order_acquire);
        delete retired_.load(std::memory_order_acquire);
    }
    ConversionMaker(const ConversionMaker&) = delete;
    ConversionMaker& operator=(const ConversionMaker&) = delete;

    // Capture thread, with no answer outstanding.
    void ask(const AudioFormat& input) noexcept {
        wanted_ = input;
        asked_.fetch_add(1, std::memory_order_release);
        asked_.notify_one();
    }
    // Capture thread: none while the converter asked for is being made; then that converter
    // (nullptr when there was no memory for it).
    std::optional<std::unique_ptr<Conversion>> answer() noexcept {
        if (answered_.load(std::memory_order_acquire) != asked_.load(std::memory_order_relaxed)) return std::nullopt;
        return std::unique_ptr<Conversion>(made_.exchange(nullptr, std::memory_order_acq_rel));
    }
    // Any thread but the capture thread, with the capture thread stopped: until the answer is there.
    void waitForAnswer() noexcept {
        for (uint32_t answered = answered_.load(std::memory_order_acquire); answered != asked_.load(std::memory_order_relaxed);
             answered = answered_.load(std::memory_order_acquire)) {
            answered_.wait(answered, std::memory_order_acquire);
        }
    }
    // Capture thread, right after taking an answer: the maker has destroyed what was retired
    // before it made that one, so the place is free.
    void retire(std::unique_ptr<Conversion> conversion) noexcept { retired_.store(conversion.release(), std::memory_order_release); }

private:
    void run() {
        uint32_t seen = 0;
        for (;;) {
            asked_.wait(seen, std::memory_order_acquire);
            seen = asked_.load(std::memory_order_acquire);
            if (stopping_.load(std::memory_order_acquire)) return;
            delete retired_.exchange(nullptr, std::memory_order_acq_rel);
            made_.store(Conversion::make(wanted_, output_).release(), std::memory_order_relaxed);
            answered_.store(seen, std::memory_order_release);
            answered_.notify_all();
        }
    }

    const AudioFormat output_;
    AudioFormat wanted_;  // the capture thread's while nothing is asked, then the maker's
    std::atomic<uint32_t> asked_{0};
    std::atomic<uint32_t> answered_{0};
    std::atomic<Conversion*> made_{nullptr};
    std::atomic<Conversion*> retired_{nullptr};
    std::atomic<bool> stopping_{false};
    std::thread thread_;  // last: runs on the members above
};

// Blocks that wait for a converter, in order: their samples in one stretch of storage and
// their descriptions in a ring, both made at start. The capture thread's (and stop()'s, once
// the input is stopped).
class MicCapture::HeldBlocks {
public:
    struct Block {
        AudioFormat format;
        uint32_t frames = 0;
        RecordingClock::time_point capturedAt;
        size_t offset = 0;  // of its first plane in the storage
    };

    HeldBlocks() : samples_(std::make_unique_for_overwrite<float[]>(kHeldSamples)), blocks_(kHeldBlocks) {}

    bool empty() const noexcept { return count_ == 0; }
    // False when there is no room left: the block is lost (on a timeline its time is silent).
    bool push(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept {
        const AudioFormat& format = block.format();
        const size_t samples = size_t(block.frameLength()) * format.channelCount;
        if (count_ == blocks_.size() || samples > kHeldSamples - used_) return false;
        for (uint32_t c = 0; c < format.channelCount; ++c) {
            const float* plane = block.floatChannel(c);
            if (!plane) return false;  // the tap's blocks are float
            std::copy_n(plane, block.frameLength(), samples_.get() + used_ + size_t(c) * block.frameLength());
        }
        blocks_[(first_ + count_) % blocks_.size()] = Block{format, block.frameLength(), capturedAt, used_};
        used_ += samples;
        ++count_;
        return true;
    }
    const Block& front() const noexcept { return blocks_[first_]; }
    const float* plane(const Block& block, uint32_t channel) const noexcept {
        return samples_.get() + block.offset + size_t(channel) * block.frames;
    }
    void pop() noexcept {
        first_ = (first_ + 1) % blocks_.size();
        if (--count_ == 0) first_ = used_ = 0;  // the storage starts over once it is empty
    }

private:
    std::unique_ptr<float[]> samples_;
    size_t used_ = 0;  // samples taken since the storage was last empty
    std::vector<Block> blocks_;
    size_t first_ = 0;
    size_t count_ = 0;
};

void MicCapture::start() {
    if (engine_->isRunning()) {
        engine_->stop();
        engine_->reset();
    }
    try {
        engine_->setVoiceProcessing(false);
    } catch (const std::exception&) {
        // An input without echo cancellation is what we want anyway.
    }
    engine_->prepare();

    const AudioFormat input = engine_->inputFormat();
    if (!(input.sampleRate > 0) || input.channelCount == 0) throw CaptureError::microphoneUnavailable();

    // Made even when the formats match; when the pair is refused every block is dropped.
    conversion_ = Conversion::make(input, outputFormat_);
    if (!conversion_) throw std::bad_alloc();
    if (!held_) held_ = std::make_unique<HeldBlocks>();
    if (!maker_) {
        try {
            maker_ = std::make_unique<ConversionMaker>(outputFormat_);
        } catch (const std::system_error& error) {
            throw PlatformError(error.what());
        }
    }
    writer_->open(outputFormat_);

    // The tap holds no reference: holding one, the capture thread could be the last owner
    // and end the capture (and its input) on the sound server's own thread. The input is
    // released first when the capture ends, and takes the tap with it.
    engine_->installTap(kTapFrames, [this](const PcmBuffer& block, RecordingClock::time_point capturedAt) {
        ingest(block, capturedAt);
    });
    engine_->start();
}

void MicCapture::ingest(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept {
    lastBufferAt_.store(clock_());
    if (conversionAsked_) takeMadeConversion();
    if (held_->empty() && block.format() == conversion_->input) {
        process(block, capturedAt);
        return;
    }
    // Another format: the input's audio broke off, and what the converter holds of it goes
    // out now. The block waits (behind any that wait already) for a converter of its format.
    if (held_->empty() && conversion_->converter && inputContinuesAt_ != RecordingClock::time_point::min()) {
        pushOutHeld(durationOf(conversion_->converter->heldSeconds()));
    }
    held_->push(block, capturedAt);
    if (!conversionAsked_) processHeld();
}

void MicCapture::takeMadeConversion() noexcept {
    std::optional<std::unique_ptr<Conversion>> answer = maker_->answer();
    if (!answer) return;
    conversionAsked_ = false;
    if (*answer) {
        maker_->retire(std::exchange(conversion_, std::move(*answer)));
        if (conversion_->converter) conversion_->converter->setRateCorrection(steering_.correction());
        inputContinuesAt_ = RecordingClock::time_point::min();  // a new converter holds nothing
    } else {
        // No memory for it: what waited for it is lost.
        const AudioFormat refused = held_->front().format;
        while (!held_->empty() && held_->front().format == refused) held_->pop();
    }
    processHeld();
}

void MicCapture::processHeld() noexcept {
    while (!held_->empty()) {
        const HeldBlocks::Block& waiting = held_->front();
        if (!(waiting.format == conversion_->input)) {
            maker_->ask(waiting.format);
            conversionAsked_ = true;
            return;
        }
        // Through the converter in pieces of a tap block, each at its own moment.
        if (PcmBuffer* replay = conversion_->replay.get()) {
            for (uint32_t done = 0; done < waiting.frames;) {
                const uint32_t frames = std::min(waiting.frames - done, replay->frameCapacity());
                for (uint32_t c = 0; c < waiting.format.channelCount; ++c) {
                    std::copy_n(held_->plane(waiting, c) + done, frames, replay->floatChannel(c));
                }
                replay->setFrameLength(frames);
                process(*replay, waiting.capturedAt + durationOfFrames(done, waiting.format.sampleRate));
                done += frames;
            }
        }
        held_->pop();
    }
}

void MicCapture::process(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept {
    if (!conversion_->converter) return;
    if (inputContinuesAt_ != RecordingClock::time_point::min() &&
        capturedAt - inputContinuesAt_ > TrackPlacement::kTolerance) {
        pushOutHeld(capturedAt - inputContinuesAt_);
    }
    inputContinuesAt_ = capturedAt + durationOfFrames(block.frameLength(), block.format().sampleRate);
    steer(convertAndWrite(block, capturedAt));
}

void MicCapture::pushOutHeld(RecordingClock::duration lost) noexcept {
    PcmBuffer& silence = *conversion_->silence;
    // No more silence than the input lost, or it would overlap the block that follows.
    const double lostFrames = std::chrono::duration<double>(lost).count() * conversion_->input.sampleRate;
    silence.setFrameLength(uint32_t(std::min<double>(lostFrames, kTapFrames)));
    convertAndWrite(silence, inputContinuesAt_);
}

double MicCapture::convertAndWrite(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept {
    Resampler& converter = *conversion_->converter;
    // What comes out first was taken in before this block, by what the converter held.
    auto spokenAt = capturedAt - durationOf(converter.heldSeconds());
    PcmBuffer& output = *conversion_->converted;
    // Whatever the block gives goes out now: audio left inside the converter would make
    // the track fall behind real time and be lost at stop.
    bool converted = converter.convert(block, output);
    double convertedSeconds = 0;
    while (converted && output.frameLength() > 0) {
        take(output, spokenAt);
        const double seconds = output.frameLength() / kOutputRate;
        spokenAt += durationOf(seconds);
        convertedSeconds += seconds;
        if (output.frameLength() < output.frameCapacity()) break;
        converted = converter.convertHeld(output);
    }
    return convertedSeconds;
}

void MicCapture::take(PcmBuffer& output, RecordingClock::time_point capturedAt) noexcept {
    gain_.process(output.floatChannel(0), output.frameLength());
    lastPeak_.store(paused_.load(std::memory_order_relaxed) ? 0 : peak(output), std::memory_order_relaxed);
    writer_->write(output, capturedAt);
}

void MicCapture::steer(double convertedSeconds) noexcept {
    if (convertedSeconds <= 0) return;
    // Set at every block, changed or not: the converter keeps a correction only for a while.
    conversion_->converter->setRateCorrection(steering_.update(writer_->aheadOfReference(), convertedSeconds));
}

void MicCapture::setPaused(bool paused) {
    paused_.store(paused, std::memory_order_relaxed);
    lastPeak_.store(0, std::memory_order_relaxed);
    if (paused) {
        if (engine_->isRunning()) engine_->pause();
    } else if (!engine_->isRunning()) {
        try {
            engine_->start();
        } catch (const std::exception&) {
            // Resuming never fails; a failed restart leaves the track silent.
        }
    }
}

void MicCapture::stop() {
    // Pausing hands over what the input gathered of its last block, so the last moments
    // before the stop reach the track.
    const bool wasRunning = engine_->isRunning();
    if (wasRunning) engine_->pause();
    if (engine_->inputCount() >= 1) engine_->removeTap();
    if (wasRunning || engine_->isRunning()) engine_->stop();
    // No block is taken any more: the blocks that wait for a converter go through it once it
    // is made, and what the converter still holds goes out.
    while (conversionAsked_) {
        maker_->waitForAnswer();
        takeMadeConversion();
    }
    if (conversion_ && conversion_->converter && inputContinuesAt_ != RecordingClock::time_point::min()) {
        pushOutHeld(durationOf(conversion_->converter->heldSeconds()));
    }
    writer_->close();
}

}  // namespace quillo
