#pragma once
// PVRemoteIOUnit — the system output units (RemoteIO) the bus's ports make, publish and
// play through, and how a port starts one when something connects. Main thread.

#include <memory>

#include "platform/audio/OutputUnit.h"

// A new RemoteIO unit; null when the platform has none or refuses one (logged, with
// `logFile` naming the caller).
std::shared_ptr<audio::OutputUnit> PVRemoteIOUnitCreate(const char* logFile);
// Unless `unit` runs already: activates the audio session, initialises the unit if it is
// not and starts it. Failures are logged; the unit is left as it is.
void PVRemoteIOUnitStartForConnection(audio::OutputUnit& unit, const char* logFile);
// A port's connection came up: the app's unit (`appUnit`) runs while anything is
// connected, the port's own unit (`ownUnit`) while an inter-app host feeds it.
void PVRemoteIOUnitStartForPort(const std::shared_ptr<audio::OutputUnit>& appUnit,
                                const std::shared_ptr<audio::OutputUnit>& ownUnit, bool pavirel,
                                bool interAppAudio, const char* logFile);
