#pragma once
// PVPortConnectivityChange — what a port published on the bus (sender and filter ports
// alike) tells observers when its connections change: "connected", "pavirelConnected" and
// "interAppAudioConnected" change around the port's own work (announce() before it,
// complete() after, in reverse order), and the port's connections-changed notification
// goes out when "connected" changed. Main thread.

#include "pavirel/ports/PVPort.h"

class PVPortConnectivityChange {
  public:
    // `priorPavirel`/`priorInterAppAudio`: how the port was connected before the change.
    // Reads how it is connected now from the port.
    PVPortConnectivityChange(PVPort& port, bool priorPavirel, bool priorInterAppAudio, bool pavirel,
                             bool interAppAudio);
    // Whether the port counted as connected before the change (inter-app audio alone for a
    // peer of bus version 3 and higher).
    bool wasConnected() const { return wasConnected_; }
    void announce();
    void complete(const char* notificationName);

  private:
    PVPort& port_;
    bool wasConnected_;
    bool connectedChanges_;
    bool pavirelChanges_;
    bool interAppAudioChanges_;
};
