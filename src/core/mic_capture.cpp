#include "core/mic_capture.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/capture_error.h"

namespace quillo {

std::shared_ptr<MicCapture> MicCapture::make(const Platform& platform, const std::filesystem::path& directory) {
    return std::shared_ptr<MicCapture>(
        new MicCapture(platform.makeAudioInput(), CAFWriter::make(directory / "mic.caf"), platform.recordingClock));
}

MicCapture::MicCapture(std::unique_ptr<AudioInput> engine, std::shared_ptr<CAFWriter> writer,
                       std::function<RecordingClock::time_point()> clock)
    : engine_(std::move(engine)), writer_(std::move(writer)), clock_(std::move(clock)) {}

// The input goes first: its backend disconnects the tap, waiting for a block in flight,
// before anything the tap uses is gone. stop() is the owner's business.
MicCapture::~MicCapture() { engine_.reset(); }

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
    convertFrom(input);
    writer_->open(outputFormat_);

    // The tap holds no reference: holding one, the capture thread could be the last owner
    // and end the capture (and its input) on the sound server's own thread. The input is
    // released first when the capture ends, and takes the tap with it.
    engine_->installTap(kTapFrames, [this](const PcmBuffer& block, RecordingClock::time_point capturedAt) {
        ingest(block, capturedAt);
    });
    engine_->start();
}

void MicCapture::convertFrom(const AudioFormat& input) noexcept {
    inputFormat_ = input;
    converter_.reset();
    try {
        // Steerable, so that the track can follow the reference clock without a cut.
        converter_ = Resampler::make(input, outputFormat_, Resampler::Rate::steerable);
        // The capture thread must not allocate per block, so the output block is made
        // here, as large as the converter may need for a tap block and what it still
        // holds: a slow input (8 kHz) gives six output frames for each frame it delivers.
        const uint32_t capacity = converter_ ? converter_->maxOutputFrames(2 * kTapFrames) : 0;
        if (capacity > 0 && (!converted_ || converted_->frameCapacity() < capacity)) {
            converted_ = PcmBuffer::make(outputFormat_, capacity);
        }
        if (converter_ && (!silence_ || !(silence_->format() == input))) {
            silence_ = PcmBuffer::make(input, kTapFrames);
        }
        if (converter_) converter_->setRateCorrection(steering_.correction());
    } catch (const std::exception&) {
        converter_.reset();  // this format's blocks are dropped
    }
}

void MicCapture::ingest(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept {
    lastBufferAt_.store(clock_());
    // An input that comes back in another format (the sound server restarted, another
    // device became the default) gets a converter of its own, made once per change.
    if (!(block.format() == inputFormat_)) convertFrom(block.format());
    if (!converter_ || !converted_) return;

    if (inputContinuesAt_ != RecordingClock::time_point::min() &&
        capturedAt - inputContinuesAt_ > TrackPlacement::kTolerance) {
        pushOutHeld(capturedAt - inputContinuesAt_);
    }
    inputContinuesAt_ = capturedAt + durationOfFrames(block.frameLength(), block.format().sampleRate);
    steer(convertAndWrite(block, capturedAt));
}

void MicCapture::pushOutHeld(RecordingClock::duration lost) noexcept {
    if (!silence_ || !(silence_->format() == inputFormat_)) return;
    // No more silence than the input lost, or it would overlap the block that follows.
    const double lostFrames = std::chrono::duration<double>(lost).count() * inputFormat_.sampleRate;
    silence_->setFrameLength(uint32_t(std::min<double>(lostFrames, kTapFrames)));
    convertAndWrite(*silence_, inputContinuesAt_);
}

double MicCapture::convertAndWrite(const PcmBuffer& block, RecordingClock::time_point capturedAt) noexcept {
    // What comes out first was taken in before this block, by what the converter held.
    auto spokenAt = capturedAt - durationOf(converter_->heldSeconds());
    PcmBuffer& output = *converted_;
    // Whatever the block gives goes out now: audio left inside the converter would make
    // the track fall behind real time and be lost at stop.
    bool converted = converter_->convert(block, output);
    double convertedSeconds = 0;
    while (converted && output.frameLength() > 0) {
        take(output, spokenAt);
        const double seconds = output.frameLength() / kOutputRate;
        spokenAt += durationOf(seconds);
        convertedSeconds += seconds;
        if (output.frameLength() < output.frameCapacity()) break;
        converted = converter_->convertHeld(output);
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
    converter_->setRateCorrection(steering_.update(writer_->aheadOfReference(), convertedSeconds));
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
    // No block is taken any more: what the converter still holds goes out now.
    if (converter_ && inputContinuesAt_ != RecordingClock::time_point::min()) pushOutHeld(durationOf(converter_->heldSeconds()));
    writer_->close();
}

}  // namespace quillo
