#pragma once
// PVMIDIReceiverPort — a port through which the app receives MIDI from other apps (type 5);
// MIDI arrives through its MIDIReceiverBlock on the MIDI thread. Main thread otherwise.

#include "pavirel/midi/PVMIDIPort.h"

class PVMIDIReceiverPort : public PVMIDIPort {
  public:
    static std::shared_ptr<PVMIDIReceiverPort> make(const std::string& name, const std::string& title,
                                                    PVMIDIReceiverBlock receiver);
    // A multi-instance prototype; no receiver block is set here.
    static std::shared_ptr<PVMIDIReceiverPort> make(const std::string& name, const std::string& title,
                                                    InstanceBlock connected, InstanceBlock disconnected);

  protected:
    std::shared_ptr<PVMIDIPort> makeInstanceCopy() const override;
};
