#include "core/caf_writer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

#include "core/capture_error.h"
#include "media/caf_file.h"

namespace quillo {

namespace {
constexpr const char* writerQueueLabel = "app.quillo.capture.writer";
// Blocks reach the disk at most this long after they were handed over; the writer thread
// wakes a few times a second instead of once per block.
constexpr std::chrono::milliseconds kLongestWait{100};
}

// One queued block: the job, the writer it belongs to and a copy of the samples live in a
// single allocation, so write() costs one allocation and one copy on the capture thread.
class CAFWriter::BlockJob final : public SerialQueue::Job {
public:
    // nullptr when memory cannot be had.
    static std::unique_ptr<BlockJob> make(std::shared_ptr<CAFWriter> writer, const AudioFormat& format,
                                          uint32_t frames) noexcept {
        const size_t bytes = size_t(frames) * format.channelCount * format.bytesPerSample();
        void* memory = ::operator new(sizeof(BlockJob) + bytes, std::nothrow);
        if (!memory) return nullptr;
        return std::unique_ptr<BlockJob>(new (memory) BlockJob(std::move(writer), format, frames));
    }

    // Pairs with the sized placement above; the trailing samples need no destruction.
    static void operator delete(void* memory) { ::operator delete(memory); }

    void* plane(uint32_t channel) {
        return samples() + size_t(channel) * frames_ * format_.bytesPerSample();
    }
    void setSilenceBefore(int64_t frames) { silenceBefore_ = frames; }
    void setSequence(uint64_t sequence) { sequence_ = sequence; }

    ~BlockJob() override { writer_->backlogFrames_.fetch_sub(frames_, std::memory_order_relaxed); }

    void run() override {
        TrackFile* file = writer_->file_.get();
        if (!file) return;  // not open (yet, or any more): the block is discarded
        if (silenceBefore_ > 0) file->writeSilence(silenceBefore_);
        if (frames_ > 0) {
            const void* planes[TrackReader::maxChannels];
            for (uint32_t c = 0; c < format_.channelCount; ++c) planes[c] = plane(c);
            file->write(format_, planes, frames_);
        }
        // Handed to the system with the newest block of a batch (a newer one, already
        // queued, flushes this one with it): a killed process loses only what the queue had
        // not run yet, at most kLongestWait.
        if (sequence_ == writer_->blocksQueued_.load(std::memory_order_acquire)) file->flush();
    }

private:
    BlockJob(std::shared_ptr<CAFWriter> writer, const AudioFormat& format, uint32_t frames)
        : writer_(std::move(writer)), format_(format), frames_(frames) {}

    std::byte* samples() { return reinterpret_cast<std::byte*>(this) + sizeof(BlockJob); }

    std::shared_ptr<CAFWriter> writer_;
    AudioFormat format_;
    uint32_t frames_;
    int64_t silenceBefore_ = 0;
    uint64_t sequence_ = 0;
};

std::shared_ptr<CAFWriter> CAFWriter::make(std::filesystem::path url, FileOpener opener) {
    if (!opener) {
        opener = [](const std::filesystem::path& path, const AudioFormat& format) -> std::unique_ptr<TrackFile> {
            return CafFileWriter::create(path, format);
        };
    }
    return std::shared_ptr<CAFWriter>(new CAFWriter(std::move(url), std::move(opener)));
}

CAFWriter::CAFWriter(std::filesystem::path url, FileOpener opener)
    : url_(std::move(url)), opener_(std::move(opener)), queue_(writerQueueLabel, kLongestWait) {}

CAFWriter::~CAFWriter() = default;

void CAFWriter::open(const AudioFormat& format) {
    queue_.sync([&] {
        std::error_code error;
        if (std::filesystem::exists(url_, error)) {
            std::filesystem::remove(url_, error);
            if (error) throw PlatformError(error.message());
        }
        // Replaces (and so closes) a file opened earlier only once the new one exists.
        file_ = opener_(url_, format);
    });
    framesWritten_.store(0, std::memory_order_relaxed);
    framesDropped_.store(0, std::memory_order_relaxed);
    blocksDropped_.store(0, std::memory_order_relaxed);
}

void CAFWriter::write(const PcmBuffer& buffer, ContinuousClock::time_point capturedAt) noexcept {
    const AudioFormat& format = buffer.format();
    if (format.channelCount == 0 || format.channelCount > TrackReader::maxChannels) return;
    const bool isFloat = buffer.floatChannel(0) != nullptr;
    if (!isFloat && buffer.int16Channel(0) == nullptr) return;

    int64_t silence = 0;
    uint32_t skipped = 0;
    if (RecordingTimeline* timeline = placement_.exchange(nullptr, std::memory_order_acquire)) {
        const int64_t at = timeline->place(capturedAt, format.sampleRate);
        const int64_t held = framesWritten();
        if (at > held) silence = at - held;
        else skipped = uint32_t(std::min<int64_t>(held - at, buffer.frameLength()));
    }
    const uint32_t frames = buffer.frameLength() - skipped;
    if (frames == 0 && silence == 0) return;
    // Past the bound the block is dropped whole; its frames become silence before the
    // next block that is queued.
    const int64_t limit = int64_t(double(kLongestBacklog.count()) * format.sampleRate);
    if (backlogFrames_.fetch_add(frames, std::memory_order_relaxed) + frames > limit) {
        backlogFrames_.fetch_sub(frames, std::memory_order_relaxed);
        drop(frames + silence);  // the silence it was placed after keeps its place too
        return;
    }
    std::shared_ptr<CAFWriter> self = weak_from_this().lock();
    std::unique_ptr<BlockJob> job = self ? BlockJob::make(std::move(self), format, frames) : nullptr;
    if (!job) {
        backlogFrames_.fetch_sub(frames, std::memory_order_relaxed);
        return;
    }
    const size_t sampleBytes = format.bytesPerSample();
    for (uint32_t c = 0; c < format.channelCount; ++c) {
        const auto* source = isFloat ? reinterpret_cast<const std::byte*>(buffer.floatChannel(c))
                                     : reinterpret_cast<const std::byte*>(buffer.int16Channel(c));
        if (frames) std::memcpy(job->plane(c), source + size_t(skipped) * sampleBytes, size_t(frames) * sampleBytes);
    }

    framesWritten_.fetch_add(silence + frames, std::memory_order_relaxed);
    // Dropped frames are already counted in framesWritten_.
    silence += framesDropped_.exchange(0, std::memory_order_relaxed);
    job->setSilenceBefore(silence);
    job->setSequence(blocksQueued_.fetch_add(1, std::memory_order_acq_rel) + 1);
    queue_.asyncDeferred(std::move(job));
}

void CAFWriter::drop(int64_t frames) noexcept {
    framesWritten_.fetch_add(frames, std::memory_order_relaxed);
    framesDropped_.fetch_add(frames, std::memory_order_relaxed);
    blocksDropped_.fetch_add(1, std::memory_order_relaxed);
}

void CAFWriter::close() {
    queue_.sync([&] {
        if (!file_) return;
        // Blocks dropped at the very end still keep their place.
        if (const int64_t owed = framesDropped_.exchange(0, std::memory_order_relaxed)) file_->writeSilence(owed);
        try {
            file_->finish();
        } catch (const PlatformError&) {
            // The samples are on disk; only the data chunk's size could not be written,
            // and a reader takes the chunk to the end of the file anyway.
        }
        file_.reset();
    });
}

void CAFWriter::placeNextWriteOn(std::shared_ptr<RecordingTimeline> timeline) noexcept {
    if (!timeline) return;
    try {
        std::lock_guard lock(timelinesLock_);
        if (std::find(timelines_.begin(), timelines_.end(), timeline) == timelines_.end()) timelines_.push_back(timeline);
    } catch (...) {
        return;  // without an owner kept here, the timeline must not be published
    }
    placement_.store(timeline.get(), std::memory_order_release);
}

}  // namespace quillo
