#pragma once
// What a MIDI port reads of its connection-graph node: the ports of the node's source and
// destination nodes. The graph's node class implements it; tests use a double. Main thread.

#include <memory>
#include <vector>

#include "platform/foundation/Object.h"

class PVPort;

class PVMIDIGraphNodePorts {
  public:
    virtual ~PVMIDIGraphNodePorts() = default;
    virtual std::vector<std::shared_ptr<PVPort>> sourcePorts() const = 0;
    virtual std::vector<std::shared_ptr<PVPort>> destinationPorts() const = 0;
};
