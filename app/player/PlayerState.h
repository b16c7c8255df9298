#pragma once
// PlayerState — what the player screen's features share: the speed and pitch with the
// values the zero toggles return to, the markers, and the current song's identity and
// description.
//
// Main thread only. The play state lives in the engine only (EngineState::playState, set
// through Transport::setPlayState). The speed and pitch are kept here as the screen's
// whole numbers; SpeedPitch::setSpeed and setPitchShift are the only writers of the
// engine's values derived from them (EngineState::speed = speed / 100, pitchShiftCents).
// A song's load and its record's restore write the numbers here first and then pass them
// through those two, so the screen and the engine agree once the song is in place.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Image.h"

struct PlayerState {
    int speed = 100;       // percent
    int pitchShift = 0;    // cents
    int oldSpeed = 100;    // what a second zero toggle brings back
    int oldPitchShift = 0;
    int prevPlayState = 0;  // the play state a seek button returns to
    // Marker positions in 1/256 frame in the order they were added (shared with the
    // waveform view, which draws them).
    std::shared_ptr<std::vector<int64_t>> markers = std::make_shared<std::vector<int64_t>>();
    // The current song (nullopt: none loaded since launch).
    std::optional<uint64_t> persistentID;
    std::string title, artist, album;
    ui::ImagePtr artwork;
    int64_t originalBPM = 0;  // the song's stored tempo, 0 = unknown
    bool hasVideo = false;
    // Set once the swipe tip was shown or a swipe changed the track (reset at every view load).
    bool tipShownSwipeTrackChange = false;
};
