/*
 * Plays a steady sine through a PulseAudio stream from inside the calling process. The constructor
 * starts a threaded mainloop, connects a context and then a stream, and waits for each to become
 * ready; after that onWrite makes samples on the loop's thread whenever the server asks. Impl is
 * shared by that thread and the constructing one, so the connecting is done under the loop's lock.
 */
#include "support/tone_player.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <vector>

namespace quillo::test {

struct TonePlayer::Impl {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    double frequency = 0;
    double amplitude = 0;
    int rate = 48000;
    double phase = 0;
    std::vector<float> samples;

    // The loop's thread is stopped first, so no callback can run on what is then released. This
    // also runs when the constructor throws, with whatever had been made by then, hence the null
    // checks.
    ~Impl() {
        if (loop) pa_threaded_mainloop_stop(loop);
        if (stream) {
            pa_stream_disconnect(stream);
            pa_stream_unref(stream);
        }
        if (context) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop) pa_threaded_mainloop_free(loop);
    }

    // Fills what the server asks for with the next stretch of the tone.
    static void onWrite(pa_stream* stream, size_t bytes, void* data) {
        auto& self = *static_cast<Impl*>(data);
        // A frame is two floats, 8 bytes: a request for 3840 bytes gives 480 frames, 10 ms at
        // 48000 Hz.
        const size_t frames = bytes / (2 * sizeof(float));
        self.samples.resize(frames * 2);
        const double step = 2 * M_PI * self.frequency / self.rate;
        for (size_t i = 0; i < frames; ++i) {
            const float value = float(self.amplitude * std::sin(self.phase));
            self.samples[2 * i] = self.samples[2 * i + 1] = value;
            // The phase lives on between calls, so one stretch joins the next without a click;
            // fmod keeps it below one turn, as a growing value would lose precision.
            self.phase = std::fmod(self.phase + step, 2 * M_PI);
        }
        // With no free callback given, the library copies the samples, so the next call may reuse
        // the buffer.
        pa_stream_write(stream, self.samples.data(), frames * 2 * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    // Waits for `done` with the loop locked, for a few seconds at most.
    template <typename Done>
    bool waitFor(Done done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The loop's thread needs the lock to move the state on, so it is let go while this
            // one sleeps.
            pa_threaded_mainloop_unlock(loop);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            pa_threaded_mainloop_lock(loop);
        }
        return true;
    }
};

TonePlayer::TonePlayer(const std::string& sink, double frequency, double amplitude, int rate)
    : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.frequency = frequency;
    impl.amplitude = amplitude;
    impl.rate = rate;
    impl.loop = pa_threaded_mainloop_new();
    impl.context = pa_context_new(pa_threaded_mainloop_get_api(impl.loop), "quillo test tone");
    if (!impl.loop || !impl.context || pa_threaded_mainloop_start(impl.loop) < 0) throw std::runtime_error("no sound server loop");
    pa_threaded_mainloop_lock(impl.loop);
    // The wait ends on failure as well as on success, so the state is read once more afterwards.
    const bool connected = pa_context_connect(impl.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
                           impl.waitFor([&] {
                               const auto state = pa_context_get_state(impl.context);
                               return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                           }) &&
                           pa_context_get_state(impl.context) == PA_CONTEXT_READY;
    bool playing = false;
    if (connected) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(rate), 2};
        impl.stream = pa_stream_new(impl.context, "test tone", &spec, nullptr);
        // Only the target length is set: 30 ms, which is 1440 frames or 11520 bytes at 48000 Hz;
        // -1 leaves the rest to the server.
        pa_buffer_attr buffering{uint32_t(-1), uint32_t(pa_usec_to_bytes(30000, &spec)), uint32_t(-1), uint32_t(-1), uint32_t(-1)};
        if (impl.stream) {
            pa_stream_set_write_callback(impl.stream, Impl::onWrite, &impl);
            playing = pa_stream_connect_playback(impl.stream, sink.c_str(), &buffering, PA_STREAM_ADJUST_LATENCY, nullptr,
                                                 nullptr) >= 0 &&
                      impl.waitFor([&] {
                          const auto state = pa_stream_get_state(impl.stream);
                          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                      }) &&
                      pa_stream_get_state(impl.stream) == PA_STREAM_READY;
        }
    }
    // Unlocked before the throw: ~Impl joins the loop's thread, which must not be done while
    // holding its lock.
    pa_threaded_mainloop_unlock(impl.loop);
    if (!playing) throw std::runtime_error("the sound server did not take the test tone");
}

TonePlayer::~TonePlayer() = default;

}  // namespace quillo::test
