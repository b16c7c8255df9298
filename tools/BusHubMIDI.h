#pragma once
// BusHubMIDI — the hub's MIDI commands to an app and the MIDI endpoint lists the apps
// report. MIDI does not cross processes here, so the hub routes an app's MIDI senders
// straight to the destination of its own first MIDI receiver, as the app last reported it.
// Main thread.

#include <map>
#include <string>
#include <vector>

#include "pavirel/types/PVMIDIEndpointList.h"

class BusHubApps;

class BusHubMIDI {
  public:
    explicit BusHubMIDI(BusHubApps& apps);

    // "midi-list APP": the hub's MIDI endpoint list to APP (empty while none is known).
    void list(const std::string& name);
    // "local-on APP on|off": the local-on message for every MIDI sender of APP.
    void localOn(const std::string& name, bool on);
    // An app's own endpoint list, kept for the next list() to it.
    void reported(const std::string& peer, const std::vector<PVMIDIDestinationEndpoint>& endpoints);

  private:
    BusHubApps& apps_;
    std::map<std::string, std::vector<PVMIDIDestinationEndpoint>> endpoints_;  // as each app last reported
};
