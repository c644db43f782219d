// The graph around the engine's capture on PipeWire: one private capture node of ours that the
// server mixes every application's output into, and the default input into ports of its own,
// so that one stream records both tracks, woken once a graph cycle, timed by one clock.
//
//   applications  every node of media class "Stream/Output/Audio" but those of the excluded
//                 processes and the output sides of the server's own filters (loopbacks, echo
//                 cancellers, which replay streams that are recorded already), each port linked
//                 to the node's port of its channel (the usual surround layout: FL FR FC LFE RL
//                 RR SL SR); a mono port to both sides
//   microphone    the default input as the session manager's "default" metadata names it (a
//                 source, or a sink whose monitor the user picked), its ports linked to the
//                 node's two microphone ports (FLC, FRC: left, right; mono to both), followed
//                 when the default changes or the device goes away
//
// Streams are never moved or re-routed: ours are extra links beside the ones to the device the
// user hears. New streams and ports are linked as they appear. Everything runs on the loop
// thread, or with the loop lock held, and lives on one connection: the server removes it when
// that connection ends, also when the process is killed.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/linux/pipewire/connection.h"
#include "platform/linux/proc/excluded_processes.h"

namespace quillo::pipewire {

// The channels of the capture node, in order: the applications' surround layout, then the
// microphone's two. Positions the server passes through unchanged (it drops AUX channels).
inline constexpr std::array<std::string_view, 10> kCaptureChannels = {"FL", "FR", "FC", "LFE", "RL", "RR",
                                                                      "SL", "SR", "FLC", "FRC"};
inline constexpr size_t kApplicationChannels = 8;  // the first ones
inline constexpr size_t kMicrophoneLeft = 8, kMicrophoneRight = 9;

// A latency a device reports (the Latency param of its ports): in quanta of the graph's cycle,
// frames and nanoseconds. Kept on the loop thread, read by the real-time thread without a lock;
// a value that changes while it is read may be read half old, half new, for that one cycle.
class DeviceLatency {
public:
    void set(float quanta, int64_t frames, int64_t nanoseconds) noexcept;
    void clear() noexcept { set(0, 0, 0); }
    // The latency in a graph cycling `quantum` frames at `rate` frames a second.
    std::chrono::nanoseconds in(uint64_t quantum, uint32_t rate) const noexcept;

private:
    std::atomic<float> quanta_{0};
    std::atomic<int64_t> frames_{0};
    std::atomic<int64_t> nanoseconds_{0};
};

// The playback latency each output of the server reports (the Latency of its input ports:
// from the start of a graph cycle until the first frame of that cycle is heard, the device's
// buffer, a Bluetooth codec and a latency offset set for the device included).
class OutputLatencies {
public:
    static constexpr size_t kMostOutputs = 32;  // more are taken as reporting none

    // Loop thread.
    void set(uint32_t node, float quanta, int64_t frames, int64_t nanoseconds) noexcept;
    void erase(uint32_t node) noexcept;
    // Any thread: the latency of output `node` in a graph cycling `quantum` frames at `rate`
    // frames a second; zero for a node that reports none (or is no output).
    std::chrono::nanoseconds of(uint32_t node, uint64_t quantum, uint32_t rate) const noexcept;

private:
    struct Output {
        std::atomic<uint32_t> node{UINT32_MAX};  // UINT32_MAX: free
        DeviceLatency latency;
    };
    std::array<Output, kMostOutputs> outputs_;
};

class CaptureGraph {
public:
    // Nothing is made yet; nothing is linked until asked for.
    explicit CaptureGraph(PipeWireConnection& connection);
    ~CaptureGraph();
    CaptureGraph(const CaptureGraph&) = delete;
    CaptureGraph& operator=(const CaptureGraph&) = delete;

    // Creates the capture node, follows the graph and waits (bounded) until the server has
    // the node with all its input ports. Throws PipeWireError.
    void create();
    // The server has our node and all its input ports.
    bool isReady() const;
    // The node failed or went away.
    bool isBroken() const;
    uint32_t captureNodeId() const;
    uint32_t captureNodeSerial() const;

    // Every application's output is linked into the node from now on, but the `excluded`
    // processes' (and whatever `excluded` leaves out); none with nullopt.
    void recordApplications(std::optional<ExcludedProcesses> excluded);
    // The default input is linked into the node's microphone ports from now on, or unlinked.
    void recordMicrophone(bool linked);
    // Off the loop thread: waits (bounded) until the default input is known; false when
    // there is none (no input at all, or the session manager names none).
    bool waitForMicrophone();
    // The default input is known now.
    bool hasMicrophone() const;

    // What the server's outputs report of their latency; lives as long as the graph.
    const OutputLatencies& outputLatencies() const;
    // What the default input reports of its capture latency (from when a frame was spoken
    // until the cycle that takes it in begins); lives as long as the graph.
    const DeviceLatency& microphoneLatency() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::pipewire
