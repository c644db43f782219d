#include "core/caf_writer.h"

#include <algorithm>
#include <cmath>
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
}  // namespace

// One queued block: the job, the writer it belongs to and a copy of the samples live in a
// single allocation, so write() costs one allocation and one copy on the capture thread.
class CAFWriter::BlockJob final : public SerialQueue::Job {
public:
    // nullptr when memory cannot be had.
    static std::unique_ptr<BlockJob> make(std::shared_ptr<CAFWriter> writer, const AudioFormat& format, uint32_t frames,
                                          RecordingClock::time_point capturedAt) noexcept {
        const size_t bytes = size_t(frames) * format.channelCount * format.bytesPerSample();
        void* memory = ::operator new(sizeof(BlockJob) + bytes, std::nothrow);
        if (!memory) return nullptr;
        return std::unique_ptr<BlockJob>(new (memory) BlockJob(std::move(writer), format, frames, capturedAt));
    }

    // Pairs with the sized placement above; the trailing samples need no destruction.
    static void operator delete(void* memory) { ::operator delete(memory); }

    void* plane(uint32_t channel) { return samples() + size_t(channel) * frames_ * format_.bytesPerSample(); }
    const void* plane(uint32_t channel, uint32_t fromFrame) {
        return static_cast<std::byte*>(plane(channel)) + size_t(fromFrame) * format_.bytesPerSample();
    }
    void setSilenceBefore(int64_t frames) { silenceBefore_ = frames; }
    void setSequence(uint64_t sequence) { sequence_ = sequence; }

    const AudioFormat& format() const { return format_; }
    uint32_t frames() const { return frames_; }
    RecordingClock::time_point capturedAt() const { return capturedAt_; }
    int64_t silenceBefore() const { return silenceBefore_; }

    ~BlockJob() override { writer_->backlogFrames_.fetch_sub(frames_, std::memory_order_relaxed); }

    void run() override {
        writer_->append(*this);
        // Handed to the system with the newest block of a batch (a newer one, already
        // queued, flushes this one with it): a killed process loses only what the queue had
        // not run yet, at most kLongestWait.
        if (writer_->file_ && sequence_ == writer_->blocksQueued_.load(std::memory_order_acquire)) writer_->file_->flush();
    }

private:
    BlockJob(std::shared_ptr<CAFWriter> writer, const AudioFormat& format, uint32_t frames,
             RecordingClock::time_point capturedAt)
        : writer_(std::move(writer)), format_(format), frames_(frames), capturedAt_(capturedAt) {}

    std::byte* samples() { return reinterpret_cast<std::byte*>(this) + sizeof(BlockJob); }

    std::shared_ptr<CAFWriter> writer_;
    AudioFormat format_;
    uint32_t frames_;
    RecordingClock::time_point capturedAt_;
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
        end_ = 0;
        rate_ = format.sampleRate;
        if (placement_) placement_->track = TrackPlacement(rate_);
    });
    isOpen_.store(true, std::memory_order_relaxed);
    framesDropped_.store(0, std::memory_order_relaxed);
    blocksDropped_.store(0, std::memory_order_relaxed);
}

void CAFWriter::write(const PcmBuffer& buffer, RecordingClock::time_point capturedAt) noexcept {
    const AudioFormat& format = buffer.format();
    if (format.channelCount == 0 || format.channelCount > TrackReader::maxChannels) return;
    const bool isFloat = buffer.floatChannel(0) != nullptr;
    if (!isFloat && buffer.int16Channel(0) == nullptr) return;
    const uint32_t frames = buffer.frameLength();
    if (frames == 0) return;

    // Past the bound the block is dropped whole. On a timeline the gap it leaves is filled
    // like any other; off one its frames become silence before the next block queued.
    const int64_t limit = int64_t(double(kLongestBacklog.count()) * format.sampleRate);
    if (backlogFrames_.fetch_add(frames, std::memory_order_relaxed) + frames > limit) {
        backlogFrames_.fetch_sub(frames, std::memory_order_relaxed);
        if (!placed_.load(std::memory_order_relaxed)) framesDropped_.fetch_add(frames, std::memory_order_relaxed);
        blocksDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    std::shared_ptr<CAFWriter> self = weak_from_this().lock();
    std::unique_ptr<BlockJob> job = self ? BlockJob::make(std::move(self), format, frames, capturedAt) : nullptr;
    if (!job) {
        backlogFrames_.fetch_sub(frames, std::memory_order_relaxed);
        return;
    }
    const size_t planeBytes = size_t(frames) * format.bytesPerSample();
    for (uint32_t c = 0; c < format.channelCount; ++c) {
        const void* source = isFloat ? static_cast<const void*>(buffer.floatChannel(c)) : static_cast<const void*>(buffer.int16Channel(c));
        std::memcpy(job->plane(c), source, planeBytes);
    }
    job->setSilenceBefore(framesDropped_.exchange(0, std::memory_order_relaxed));
    job->setSequence(blocksQueued_.fetch_add(1, std::memory_order_acq_rel) + 1);
    queue_.asyncDeferred(std::move(job));
}

void CAFWriter::append(BlockJob& block) {
    if (!file_) return;  // not open (yet, or any more): the block is discarded
    const AudioFormat& format = block.format();
    const auto writeFrames = [&](uint32_t from, uint32_t frames) {
        if (frames == 0) return;
        const void* planes[TrackReader::maxChannels];
        for (uint32_t c = 0; c < format.channelCount; ++c) planes[c] = block.plane(c, from);
        file_->write(format, planes, frames);
        end_ += frames;
    };
    if (!placement_) {
        appendSilence(block.silenceBefore());
        writeFrames(0, block.frames());
        return;
    }
    uint32_t frames = block.frames();
    const RecordingClock::time_point endsAt = endsAt_.load();
    if (endsAt != RecordingClock::time_point::min()) {
        const double before = std::chrono::duration<double>(endsAt - block.capturedAt()).count() * format.sampleRate;
        frames = before <= 0 ? 0 : uint32_t(std::min<double>(std::ceil(before), frames));
        if (frames == 0) return;
    }
    placement_->timeline->forEachPiece(block.capturedAt(), frames, format.sampleRate,
                                       [&](const RecordingTimeline::Piece& piece) {
                                           const TrackPlacement::Decision decision =
                                               placement_->track.place(end_, piece.position, piece.frames);
                                           appendSilence(decision.silenceBefore);
                                           writeFrames(piece.offset + decision.skip, piece.frames - decision.skip);
                                       });
    publishDrift();
}

void CAFWriter::appendSilence(int64_t frames) {
    if (frames <= 0) return;
    file_->writeSilence(frames);
    end_ += frames;
}

void CAFWriter::publishDrift() {
    const TrackPlacement& track = placement_->track;
    const double ahead = track.drift() / track.rate();
    if (placement_->role == Role::reference) {
        placement_->timeline->setReferenceDrift(ahead);
        aheadOfReference_.store(0, std::memory_order_relaxed);
    } else {
        aheadOfReference_.store(ahead - placement_->timeline->referenceDrift(), std::memory_order_relaxed);
    }
}

void CAFWriter::placeOn(std::shared_ptr<RecordingTimeline> timeline, Role role) {
    if (!timeline) return;
    queue_.sync([&] {
        if (placement_ && placement_->timeline == timeline) {
            placement_->role = role;
            return;
        }
        placement_.emplace(Placement{std::move(timeline), role, TrackPlacement(rate_)});
    });
    placed_.store(true, std::memory_order_relaxed);
}

void CAFWriter::settle(RecordingClock::time_point moment) noexcept {
    if (!placed_.load(std::memory_order_relaxed)) return;
    std::shared_ptr<CAFWriter> self = weak_from_this().lock();
    if (!self) return;
    try {
        queue_.async([self, moment] {
            if (!self->file_ || !self->placement_) return;
            TrackPlacement& track = self->placement_->track;
            const std::optional<double> place = self->placement_->timeline->position(moment, track.rate());
            if (!place) return;  // nothing captured yet: the recording has not begun
            const int64_t missing = std::llround(*place + track.drift()) - self->end_;
            // Blocks that belong after the track's end fill it themselves when they come
            // within the tolerance; only a stretch longer than that is a source that stalled.
            if (double(missing) > std::chrono::duration<double>(TrackPlacement::kTolerance).count() * track.rate()) {
                self->appendSilence(missing);
            }
        });
    } catch (...) {
        // Without memory for the job the track is settled the next time, or by its next block.
    }
}

void CAFWriter::endAt(RecordingClock::time_point moment) noexcept {
    endsAt_.store(moment);
    settle(moment);
}

int64_t CAFWriter::framesWritten() {
    int64_t frames = 0;
    queue_.sync([&] { frames = end_; });
    return frames;
}

void CAFWriter::close() {
    queue_.sync([&] {
        if (!file_) return;
        // Blocks dropped at the very end still keep their place.
        if (const int64_t owed = framesDropped_.exchange(0, std::memory_order_relaxed)) appendSilence(owed);
        try {
            file_->finish();
        } catch (const PlatformError&) {
            // The samples are on disk; only the data chunk's size could not be written,
            // and a reader takes the chunk to the end of the file anyway.
        }
        file_.reset();
    });
    isOpen_.store(false, std::memory_order_relaxed);
}

}  // namespace quillo
