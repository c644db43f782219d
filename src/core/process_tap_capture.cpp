#include "core/process_tap_capture.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>

#include "core/capture_error.h"
#include "core/uuid.h"

namespace quillo {

namespace {

std::string withStatus(const char* text, OSStatus status) {
    return std::string(text) + " (" + std::to_string(status) + ").";
}

}  // namespace

std::shared_ptr<ProcessTapCapture> ProcessTapCapture::make(const Platform& platform, const std::filesystem::path& directory,
                                                           std::shared_ptr<CAFWriter> continuedTrack) {
    return std::shared_ptr<ProcessTapCapture>(new ProcessTapCapture(platform.makeSystemAudioTap(), directory,
                                                                    std::move(continuedTrack), platform.recordingClock));
}

ProcessTapCapture::ProcessTapCapture(std::unique_ptr<SystemAudioTap> hardware, const std::filesystem::path& directory,
                                     std::shared_ptr<CAFWriter> continuedTrack,
                                     std::function<RecordingClock::time_point()> clock)
    : SystemTrackSource(directory, std::move(continuedTrack), std::move(clock)), hardware_(std::move(hardware)) {}

// The device goes first, and the port with it: after that no callback runs or will run,
// so nothing the callback uses is gone while it runs.
ProcessTapCapture::~ProcessTapCapture() {
    tearDownDevice();
    hardware_.reset();
}

std::vector<AudioObjectID> ProcessTapCapture::ownProcessObjects() {
    std::vector<AudioObjectID> objects;
    for (const pid_t pid : {getpid(), getppid()}) {
        const std::optional<AudioObjectID> object = hardware_->processObject(pid);
        if (object && *object != 0) objects.push_back(*object);
    }
    return objects;
}

AudioObjectID ProcessTapCapture::createTap(std::string& tapUuid) {
    auto attempt = [&](std::vector<AudioObjectID> excluded, OSStatus& status) -> AudioObjectID {
        TapDescription description;
        description.excludedProcesses = std::move(excluded);
        description.name = "Quillo";
        description.isPrivate = true;
        description.uuid = randomUUID();
        AudioObjectID tapID = 0;
        status = hardware_->createProcessTap(description, tapID);
        if (status != 0 || tapID == 0) return 0;
        tapUuid = description.uuid;
        return tapID;
    };

    OSStatus status = 0;
    if (const AudioObjectID tapID = attempt(ownProcessObjects(), status)) return tapID;
    // Some systems refuse the exclusions; our own and the parent's sounds are then recorded too.
    if (const AudioObjectID tapID = attempt({}, status)) return tapID;
    throw CaptureError::tapFailed(withStatus("Could not create the system-audio tap", status));
}

void ProcessTapCapture::start() {
    openTrack();
    // Made before the device runs: steady capture at the track's rate allocates nothing on
    // the real-time thread.
    if (!mixdown_) mixdown_ = PcmBuffer::make(outputFormat_, kPreparedFrames);

    AggregateDeviceDescription device;
    device.name = "Quillo System Audio";
    device.uid = randomUUID();  // a new device every start
    device.isPrivate = true;
    device.tapAutoStart = true;
    device.drift = true;

    tapID_ = createTap(device.tapUid);

    AudioObjectID aggregateID = 0;
    OSStatus status = hardware_->createAggregateDevice(device, aggregateID);
    if (status != 0 || aggregateID == 0) {
        hardware_->destroyProcessTap(tapID_);
        tapID_ = 0;
        throw CaptureError::tapFailed(withStatus("Could not create the tap device", status));
    }
    aggregateID_ = aggregateID;

    // The callback holds no reference: holding one, the real-time thread could be the last
    // owner and end the capture on the device's own thread. The capture removes the callback
    // before it ends instead.
    IOProcHandle handle = 0;
    status = hardware_->createIOProc(aggregateID_, [this](const std::vector<TapInputBuffer>& buffers) {
        this->handle(buffers);
    }, handle);
    if (status != 0 || handle == 0) {
        hardware_->destroyAggregateDevice(aggregateID_);
        aggregateID_ = 0;
        hardware_->destroyProcessTap(tapID_);
        tapID_ = 0;
        throw CaptureError::tapFailed(withStatus("Could not start tap IO", status));
    }
    ioProcID_ = handle;

    status = hardware_->startDevice(aggregateID_, ioProcID_);
    if (status != 0) {
        stop();
        throw CaptureError::tapFailed(withStatus("AudioDeviceStart failed", status));
    }
    setStarted(true);
}

void ProcessTapCapture::tearDownDevice() {
    if (ioProcID_ != 0 && aggregateID_ != 0) {
        // Once the callback is destroyed it no longer runs, so the track can be closed after.
        hardware_->stopDevice(aggregateID_, ioProcID_);
        hardware_->destroyIOProc(aggregateID_, ioProcID_);
    }
    ioProcID_ = 0;
    if (aggregateID_ != 0) {
        hardware_->destroyAggregateDevice(aggregateID_);
        aggregateID_ = 0;
    }
    if (tapID_ != 0) {
        hardware_->destroyProcessTap(tapID_);
        tapID_ = 0;
    }
}

void ProcessTapCapture::stop() {
    tearDownDevice();
    if (!trackHandedOver_) writer_->close();
    setStarted(false);
}

std::shared_ptr<CAFWriter> ProcessTapCapture::stopKeepingTrack() {
    tearDownDevice();
    trackHandedOver_ = true;
    setStarted(false);
    return writer_;
}

void ProcessTapCapture::handle(const std::vector<TapInputBuffer>& buffers) noexcept {
    if (buffers.empty()) return;
    const TapInputBuffer& buffer = buffers.front();
    if (buffer.data == nullptr) return;

    const uint32_t channels = buffer.channelCount == 0 ? 1 : buffer.channelCount;
    const uint32_t samples = buffer.byteSize / 4;
    if (samples < channels) return;
    const uint32_t frames = samples / channels;

    const double rate = buffer.sampleRate > 0 ? buffer.sampleRate : kOutputRate;
    const AudioFormat deviceFormat = AudioFormat::standard(rate, 1);
    // Only a device at another rate than the one before remakes the buffer; a delivery
    // larger than it is mixed down a part at a time.
    if (!mixdown_ || !(mixdown_->format() == deviceFormat)) {
        mixdown_ = PcmBuffer::make(deviceFormat, std::max(frames, kPreparedFrames));
        if (!mixdown_) return;
    }
    float* mono = mixdown_->floatChannel(0);
    if (mono == nullptr) return;

    // Interleaved float samples; copied out one by one since the platform promises no alignment.
    const auto* bytes = static_cast<const std::byte*>(buffer.data);
    float level = 0;
    for (uint32_t first = 0; first < frames;) {
        const uint32_t count = std::min(frames - first, mixdown_->frameCapacity());
        mixdown_->setFrameLength(count);
        for (uint32_t frame = 0; frame < count; ++frame) {
            float sum = 0;
            for (uint32_t channel = 0; channel < channels; ++channel) {
                float sample;
                std::memcpy(&sample, bytes + (size_t(first + frame) * channels + channel) * sizeof(float), sizeof(float));
                sum += sample;
            }
            const float mean = sum / float(channels);
            mono[frame] = mean;
            level = std::max(level, std::fabs(mean));
        }
        RecordingClock::time_point heardAt = buffer.capturedAt + durationOfFrames(double(first), rate);
        if (const PcmBuffer* block = toOutputRate(*mixdown_, heardAt)) writer_->write(*block, heardAt);
        first += count;
    }

    noteBlock(level);
}

const PcmBuffer* ProcessTapCapture::toOutputRate(const PcmBuffer& mono, RecordingClock::time_point& heardAt) noexcept {
    const double rate = mono.format().sampleRate;
    if (rate == kOutputRate) return &mono;

    // A device at another rate (an output running at 16 or 44.1 kHz) would otherwise
    // play back too fast or too slow against the microphone track.
    if (resamplerRate_ != rate) {
        resamplerRate_ = rate;
        try {
            resampler_ = Resampler::make(mono.format(), outputFormat_);
        } catch (const std::exception&) {
            resampler_.reset();  // this rate's blocks are dropped
        }
    }
    if (!resampler_) return nullptr;
    const uint32_t capacity = resampler_->maxOutputFrames(mono.frameLength());
    if (!resampled_ || resampled_->frameCapacity() < capacity) {
        resampled_ = PcmBuffer::make(outputFormat_, capacity);
        if (!resampled_) return nullptr;
    }
    resampled_->setFrameLength(0);
    heardAt -= durationOf(resampler_->heldSeconds());
    if (!resampler_->convert(mono, *resampled_) || resampled_->frameLength() == 0) return nullptr;
    return resampled_.get();
}

}  // namespace quillo
