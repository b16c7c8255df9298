#pragma once
// The app's declaration of an audio component it publishes: the entry of the main
// bundle's Info.plist "AudioComponents" list whose type, subtype and manufacturer match.
// Ill-formed fields log the warnings app developers know; entries that are not
// dictionaries are skipped.

#include <cstdint>
#include <string>

#include "platform/audio/Types.h"

struct PVInfoPlistAudioComponent {
    bool found = false;
    uint32_t version = 0;
    std::string name;
};

PVInfoPlistAudioComponent PVFindInfoPlistAudioComponent(const audio::ComponentDescription& description);
