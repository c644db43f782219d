// The graph around the system-audio tap on PipeWire: the server's clients, application
// streams and their ports as far as the tap needs them, our private capture node, and the
// links from one to the other. Everything runs on the loop thread, or with the loop lock
// held, and lives on one connection: the server removes it when that connection ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/linux/pipewire_connection.h"

namespace quillo::pipewire {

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

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::pipewire
