// The graph around the system-audio tap on PipeWire: the server's clients, application
// streams and their ports as far as the tap needs them, our private capture node, and the
// links from one to the other. Everything runs on the loop thread, or with the loop lock
// held, and lives on one connection: the server removes it when that connection ends.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/pipewire/connection.h"

namespace quillo::pipewire {

// The playback latency each output of the server reports (the Latency of its input ports:
// from the start of a graph cycle until the first frame of that cycle is heard, the device's
// buffer, a Bluetooth codec and a latency offset set for the device included). Kept on the
// loop thread, read by the real-time thread without a lock. A value that changes while it is
// read may be read half old, half new, for that one cycle.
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
        std::atomic<float> quanta{0};
        std::atomic<int64_t> frames{0};
        std::atomic<int64_t> nanoseconds{0};
    };
    std::array<Output, kMostOutputs> outputs_;
};

class TapGraph {
public:
    // Streams of the `excluded` processes are never linked. Nothing is made yet.
    TapGraph(PipeWireConnection& connection, std::vector<pid_t> excluded);
    ~TapGraph();
    TapGraph(const TapGraph&) = delete;
    TapGraph& operator=(const TapGraph&) = delete;

    // Creates the capture node, follows the graph and waits (bounded) until the server has
    // the node with all its input ports. Throws PipeWireError.
    void create();
    // The server has our node and all its input ports.
    bool isReady() const;
    // The node failed or went away.
    bool isBroken() const;
    uint32_t captureNodeId() const;
    uint32_t captureNodeSerial() const;
    // What the server's outputs report of their latency; lives as long as the graph.
    const OutputLatencies& outputLatencies() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::pipewire
