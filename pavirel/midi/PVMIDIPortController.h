#pragma once
// What a MIDI port needs of the controller it is added to: the add and remove calls of
// each MIDI port kind (a multi-instance prototype adds and removes its copies through
// them). The controller implements it; tests use a double. Main thread.

#include <memory>

class PVMIDIPort;

class PVMIDIPortController {
  public:
    virtual ~PVMIDIPortController() = default;
    virtual void addMIDISenderPort(const std::shared_ptr<PVMIDIPort>& port) = 0;
    virtual void addMIDIFilterPort(const std::shared_ptr<PVMIDIPort>& port) = 0;
    virtual void addMIDIReceiverPort(const std::shared_ptr<PVMIDIPort>& port) = 0;
    virtual void removeMIDISenderPort(const std::shared_ptr<PVMIDIPort>& port) = 0;
    virtual void removeMIDIFilterPort(const std::shared_ptr<PVMIDIPort>& port) = 0;
    virtual void removeMIDIReceiverPort(const std::shared_ptr<PVMIDIPort>& port) = 0;
};
