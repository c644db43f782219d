#include "core/mic_capture.h"

#include <utility>

#include "core/capture_error.h"

namespace quillo {

std::shared_ptr<MicCapture> MicCapture::make(const Platform& platform, const std::filesystem::path& directory) {
    return std::shared_ptr<MicCapture>(new MicCapture(platform.makeAudioInput(), CAFWriter::make(directory / "mic.caf")));
}

MicCapture::MicCapture(std::unique_ptr<AudioInput> engine, std::shared_ptr<CAFWriter> writer)
    : engine_(std::move(engine)), writer_(std::move(writer)) {}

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
    engine_->installTap(kTapFrames, [this](const PcmBuffer& block, std::chrono::nanoseconds sinceCapture) {
        ingest(block, sinceCapture);
    });
    engine_->start();
}

void MicCapture::convertFrom(const AudioFormat& input) noexcept {
    inputFormat_ = input;
    converter_.reset();
    try {
        converter_ = Resampler::make(input, outputFormat_);
        // The capture thread must not allocate per block, so the output block is made
        // here, as large as the converter may need for a tap block and what it still
        // holds: a slow input (8 kHz) gives six output frames for each frame it delivers.
        const uint32_t capacity = converter_ ? converter_->maxOutputFrames(2 * kTapFrames) : 0;
        if (capacity > 0 && (!converted_ || converted_->frameCapacity() < capacity)) {
            converted_ = PcmBuffer::make(outputFormat_, capacity);
        }
    } catch (const std::exception&) {
        converter_.reset();  // this format's blocks are dropped
    }
}

void MicCapture::ingest(const PcmBuffer& block, std::chrono::nanoseconds sinceCapture) noexcept {
    const auto capturedAt = ContinuousClock::now() - sinceCapture;
    lastBufferAt_.setNow();
    // An input that comes back in another format (the sound server restarted, another
    // device became the default) gets a converter of its own, made once per change.
    if (!(block.format() == inputFormat_)) convertFrom(block.format());
    if (!converter_ || !converted_) return;

    PcmBuffer& output = *converted_;
    // Whatever the block gives goes out now: audio left inside the converter would make
    // the track fall behind real time and be lost at stop.
    bool converted = converter_->convert(block, output);
    while (converted && output.frameLength() > 0) {
        take(output, capturedAt);
        if (output.frameLength() < output.frameCapacity()) break;
        converted = converter_->convertHeld(output);
    }
}

void MicCapture::take(PcmBuffer& output, ContinuousClock::time_point capturedAt) noexcept {
    if (paused_.load(std::memory_order_relaxed)) {
        lastPeak_.store(0, std::memory_order_relaxed);
        return;
    }
    gain_.process(output.floatChannel(0), output.frameLength());
    lastPeak_.store(peak(output), std::memory_order_relaxed);
    writer_->write(output, capturedAt);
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
    if (engine_->inputCount() >= 1) engine_->removeTap();
    if (engine_->isRunning()) engine_->stop();
    writer_->close();
}

}  // namespace quillo
