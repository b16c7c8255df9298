#pragma once
// PVHostedAudioUnit — another app's audio unit as this app hosts it: an inter-app node
// (a component instance) or an audio unit extension object. A plain record passed by
// value; the record of type None with both references empty means "no unit". Whoever
// receives one from the loader owns the unit and disposes of it (PVHostedAudioUnitDispose).

#include <cstdint>
#include <memory>

#include "platform/audio/AudioUnitV3.h"
#include "platform/audio/Unit.h"

enum PVHostedAudioUnitType : int32_t {
    PVHostedAudioUnitTypeNone = 0,
    PVHostedAudioUnitTypeIAA = 1,
    PVHostedAudioUnitTypeAUv3 = 2,
};

struct PVHostedAudioUnit {
    int32_t type = PVHostedAudioUnitTypeNone;
    std::shared_ptr<audio::Unit> v2AudioUnit;         // type IAA
    std::shared_ptr<audio::AudioUnitV3> v3AudioUnit;  // type AUv3

    bool empty() const { return type == PVHostedAudioUnitTypeNone; }
};

// Lets go of the unit: a node is uninitialised and its instance dropped, an extension
// frees its render resources and is dropped. The record is left empty.
inline void PVHostedAudioUnitDispose(PVHostedAudioUnit& unit, bool uninitialize = true) {
    if (unit.v2AudioUnit && uninitialize) unit.v2AudioUnit->uninitialize();
    if (unit.v3AudioUnit && uninitialize) unit.v3AudioUnit->deallocateRenderResources();
    unit = PVHostedAudioUnit{};
}
