#pragma once
// media::AssetTrack — one track of an asset, as its container describes it. A plain
// value, made by Asset.

#include <cstdint>
#include <string>

#include "platform/media/Time.h"

namespace media {

enum class MediaType { Audio, Video, Subtitle, Other };

class AssetTrack {
  public:
    int trackID() const { return trackID_; }  // 1-based, in container order
    MediaType mediaType() const { return mediaType_; }
    MediaType kind() const { return mediaType_; }
    const std::string& codecName() const { return codecName_; }  // FFmpeg's short name ("aac", "h264")
    int32_t naturalTimeScale() const { return naturalTimeScale_; }
    // In the track's own timescale; invalid when the container does not say.
    Time duration() const { return duration_; }

    // Audio.
    int sampleRate() const { return sampleRate_; }
    int channels() const { return channels_; }

    // Video: the picture size in pixels, the frame rate the container states, and the
    // shortest frame duration (one frame at the stream's base frame rate, the rate
    // every timestamp of the stream fits; invalid when the container gives no rate).
    int width() const { return width_; }
    int height() const { return height_; }
    double nominalFrameRate() const { return nominalFrameRate_; }
    Time minFrameDuration() const { return minFrameDuration_; }

  private:
    friend class Asset;
    int trackID_ = 0;
    MediaType mediaType_ = MediaType::Other;
    std::string codecName_;
    int32_t naturalTimeScale_ = 0;
    Time duration_;
    int sampleRate_ = 0;
    int channels_ = 0;
    int width_ = 0;
    int height_ = 0;
    double nominalFrameRate_ = 0;
    Time minFrameDuration_;
};

}  // namespace media
