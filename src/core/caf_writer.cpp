#include "core/caf_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <system_error>

#include "base/product.h"
#include "core/capture_error.h"
#include "media/caf_file.h"

namespace quillo {

namespace {
const std::string writerQueueLabel = std::string(product::kApplicationId) + ".writer";
// Blocks reach the disk at most this long after they were handed over; the writer thread
// wakes a few times a second instead of once per block.
constexpr std::chrono::milliseconds kLongestWait{100};
}  // namespace

namespace {
// Jobs that may wait for the disk at once: a minute of 40 ms blocks, with room to spare.
constexpr size_t kJobSlots = 4096;
// Samples start on this grid in the ring.
constexpr size_t kSampleAlignment = 16;
}  // namespace

// One queued block, made in a slot of the writer's job ring with its samples in the
// writer's sample ring: handing it over allocates nothing. Deleting it (the queue does, once
// it ran) gives both back.
class CAFWriter::BlockJob final : public SerialQueue::Job {
public:
    BlockJob(std::shared_ptr<CAFWriter> writer, const AudioFormat& format, uint32_t frames,
             RecordingClock::time_point capturedAt, std::byte* samples, uint64_t samplesEnd)
        : writer_(std::move(writer)), format_(format), frames_(frames), capturedAt_(capturedAt), samples_(samples),
          samplesEnd_(samplesEnd) {}

    // The memory is the job ring's: the job is destroyed, and only then are its slot and its
    // samples given back, and its hold on the writer let go. The writer may go with it (its
    // rings too), so nothing of the job may be touched after that.
    static void operator delete(BlockJob* job, std::destroying_delete_t) noexcept {
        std::shared_ptr<CAFWriter> writer = std::move(job->writer_);
        const uint32_t frames = job->frames_;
        const uint64_t samplesEnd = job->samplesEnd_;
        job->~BlockJob();
        writer->backlogFrames_.fetch_sub(frames, std::memory_order_relaxed);
        writer->samplesTail_.store(samplesEnd, std::memory_order_release);
        writer->jobsTail_.fetch_add(1, std::memory_order_release);
    }

    void* plane(uint32_t channel) { return samples_ + size_t(channel) * frames_ * format_.bytesPerSample(); }
    const void* plane(uint32_t channel, uint32_t fromFrame) {
        return static_cast<std::byte*>(plane(channel)) + size_t(fromFrame) * format_.bytesPerSample();
    }
    void setSilenceBefore(int64_t frames) { silenceBefore_ = frames; }
    void setSequence(uint64_t sequence) { sequence_ = sequence; }

    const AudioFormat& format() const { return format_; }
    uint32_t frames() const { return frames_; }
    RecordingClock::time_point capturedAt() const { return capturedAt_; }
    int64_t silenceBefore() const { return silenceBefore_; }

    void run() override {
        writer_->append(*this);
        // Handed to the system with the newest block of a batch (a newer one, already
        // queued, flushes this one with it): a killed process loses only what the queue had
        // not run yet, at most kLongestWait.
        if (writer_->file_ && sequence_ == writer_->blocksQueued_.load(std::memory_order_acquire)) writer_->file_->flush();
    }

private:
    std::shared_ptr<CAFWriter> writer_;
    AudioFormat format_;
    uint32_t frames_;
    RecordingClock::time_point capturedAt_;
    std::byte* samples_;
    uint64_t samplesEnd_;  // where the sample ring is free up to once this block is gone
    int64_t silenceBefore_ = 0;
    uint64_t sequence_ = 0;
};

struct CAFWriter::JobSlot {
    alignas(BlockJob) std::byte bytes[sizeof(BlockJob)];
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
        // Every block handed over before is gone: the rings may be made anew. Room for the
        // whole backlog, and for a block that would not fit before the ring's end and so
        // starts over at its beginning; left unwritten, its pages cost nothing until used.
        const size_t backlogBytes =
            size_t(double(kLongestBacklog.count() + 1) * format.sampleRate) * format.channelCount * format.bytesPerSample();
        if (backlogBytes > samplesCapacity_) {
            samples_.reset(new std::byte[backlogBytes]);  // on the new-expression's 16-byte grid
            samplesCapacity_ = backlogBytes;
            samplesHead_ = 0;
            samplesTail_.store(0, std::memory_order_relaxed);
        }
        if (!jobSlots_) jobSlots_ = std::make_unique<JobSlot[]>(kJobSlots);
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
    capturedUntil_.store(capturedAt + durationOfFrames(frames, format.sampleRate));

    // Past the bound the block is dropped whole. On a timeline the gap it leaves is filled
    // like any other; off one its frames become silence before the next block queued.
    const int64_t limit = int64_t(double(kLongestBacklog.count()) * format.sampleRate);
    if (backlogFrames_.fetch_add(frames, std::memory_order_relaxed) + frames > limit) {
        backlogFrames_.fetch_sub(frames, std::memory_order_relaxed);
        if (!placed_.load(std::memory_order_relaxed)) framesDropped_.fetch_add(frames, std::memory_order_relaxed);
        blocksDropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const auto drop = [&] {
        backlogFrames_.fetch_sub(frames, std::memory_order_relaxed);
        if (!placed_.load(std::memory_order_relaxed)) framesDropped_.fetch_add(frames, std::memory_order_relaxed);
        blocksDropped_.fetch_add(1, std::memory_order_relaxed);
    };
    std::shared_ptr<CAFWriter> self = weak_from_this().lock();
    if (!self || !samples_ || !jobSlots_) {  // not open yet: discarded, as the queue would
        backlogFrames_.fetch_sub(frames, std::memory_order_relaxed);
        return;
    }
    // One thread at a time takes room (the tap and the fallback may overlap for a moment);
    // the other drops its block rather than wait.
    if (producing_.exchange(true, std::memory_order_acquire)) {
        drop();
        return;
    }
    const size_t planeBytes = size_t(frames) * format.bytesPerSample();
    const size_t bytes = (planeBytes * format.channelCount + kSampleAlignment - 1) / kSampleAlignment * kSampleAlignment;
    // A block lies in one piece: one that would cross the ring's end starts at its beginning.
    uint64_t start = samplesHead_;
    const size_t offset = size_t(start % samplesCapacity_);
    if (offset + bytes > samplesCapacity_) start += samplesCapacity_ - offset;
    const bool roomForSamples = start + bytes - samplesTail_.load(std::memory_order_acquire) <= samplesCapacity_;
    const bool roomForJob = jobsHead_ - jobsTail_.load(std::memory_order_acquire) < kJobSlots;
    if (!roomForSamples || !roomForJob) {
        producing_.store(false, std::memory_order_release);
        drop();
        return;
    }
    samplesHead_ = start + bytes;
    std::byte* samples = samples_.get() + size_t(start % samplesCapacity_);
    void* slot = jobSlots_[jobsHead_++ % kJobSlots].bytes;
    auto* job = new (slot) BlockJob(std::move(self), format, frames, capturedAt, samples, samplesHead_);
    for (uint32_t c = 0; c < format.channelCount; ++c) {
        const void* source = isFloat ? static_cast<const void*>(buffer.floatChannel(c)) : static_cast<const void*>(buffer.int16Channel(c));
        std::memcpy(job->plane(c), source, planeBytes);
    }
    job->setSilenceBefore(framesDropped_.exchange(0, std::memory_order_relaxed));
    job->setSequence(blocksQueued_.fetch_add(1, std::memory_order_acq_rel) + 1);
    // Queued while still held, so that the queue gives blocks back in the order taken.
    queue_.asyncDeferred(std::unique_ptr<SerialQueue::Job>(job));
    producing_.store(false, std::memory_order_release);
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
            Placement& placement = *self->placement_;
            TrackPlacement& track = placement.track;
            const std::optional<double> place = placement.timeline->position(moment, track.rate());
            if (!place) return;  // nothing captured yet: the recording has not begun
            // A follower is filled up to where its reference stands: that is where its steering
            // keeps it, and the reference's clock went on meanwhile while its own drift stood
            // still. Left on its own, it would come back that far from the reference and need
            // many seconds to be steered back.
            const bool follows = placement.role == Role::follower;
            const double drift = follows ? placement.timeline->referenceDrift() * track.rate() : track.drift();
            const int64_t missing = std::llround(*place + drift) - self->end_;
            // Blocks that belong after the track's end fill it themselves when they come
            // within the tolerance; only a stretch longer than that is a source that stalled.
            if (double(missing) > std::chrono::duration<double>(TrackPlacement::kTolerance).count() * track.rate()) {
                self->appendSilence(missing);
                if (follows) {
                    track.restartDriftAt(drift);
                    self->publishDrift();
                }
            }
        });
    } catch (...) {
        // Without memory for the job the track is settled the next time, or by its next block.
    }
}

void CAFWriter::endAt(RecordingClock::time_point moment) noexcept { endsAt_.store(moment); }

int64_t CAFWriter::framesWritten() {
    int64_t frames = 0;
    queue_.sync([&] { frames = end_; });
    return frames;
}

void CAFWriter::close() {
    // A track that ends with its recording reaches the end, also where its source stalled.
    if (const RecordingClock::time_point end = endsAt_.load(); end != RecordingClock::time_point::min()) settle(end);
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
