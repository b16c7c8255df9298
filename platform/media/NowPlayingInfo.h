#pragma once
// media::NowPlayingInfo — what the app says it is playing: each field only when known.

#include <memory>
#include <optional>
#include <string>

#include "platform/media/Artwork.h"

namespace media {

struct NowPlayingInfo {
    std::optional<std::string> title;
    std::optional<std::string> artist;
    std::optional<std::string> albumTitle;
    std::shared_ptr<const Artwork> artwork;
    std::optional<double> elapsedPlaybackTime;  // seconds, at the moment the info was set
    std::optional<double> playbackDuration;     // seconds
    std::optional<double> playbackRate;         // 0 paused, 1 normal, negative backwards

    bool operator==(const NowPlayingInfo&) const = default;
};

}  // namespace media
