#pragma once
// PVMIDISenderPort — a port through which the app sends MIDI to other apps (type 3).
// `localOn` starts YES; the controller sets it from the hub's local-on message. Main thread.

#include "pavirel/midi/PVMIDIPort.h"

class PVMIDISenderPort : public PVMIDIPort {
  public:
    static std::shared_ptr<PVMIDISenderPort> make(const std::string& name, const std::string& title);
    static std::shared_ptr<PVMIDISenderPort> make(const std::string& name, const std::string& title,
                                                  InstanceBlock connected, InstanceBlock disconnected);
    bool localOn() const { return localOn_; }
    void setLocalOn(bool on) { setAlways("localOn", localOn_, on); }

  protected:
    std::shared_ptr<PVMIDIPort> makeInstanceCopy() const override;

  private:
    bool localOn_ = true;
};
