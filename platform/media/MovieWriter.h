#pragma once
// media::MovieWriter — writes an MPEG-4 movie: H.264 pictures (libx264) and, when asked
// for, AAC-LC sound; with no picture size, an MPEG-4 audio file of the sound alone. Pictures come as Cairo
// ARGB32 pixels (the layout ui::Image and every ui::BitmapContext draw into), one per frame at a constant
// rate; sound as interleaved floats at the movie's sample rate. Used by the demo-media generator, by tests
// that need a movie with known pictures and by the benchmarks.
//
// A caller may rely on:
// - frame n is shown from n / frameRate seconds (timestamps are exact in 1/frameRate);
// - a key frame at least every keyFrameInterval frames, so seeks stay short;
// - finish() writes the index and closes the file; a writer dropped without finish()
//   leaves no file behind (the partial file is removed);
// - errors (no encoder, an unwritable path, frames of the wrong size) come back as errors
//   of kMovieWriterErrorDomain, never as a crash.
// One thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"

namespace media {

inline constexpr const char* kMovieWriterErrorDomain = "media.MovieWriter";

struct MovieSettings {
    // 0 x 0: no pictures.
    int width = 640;
    int height = 360;
    int frameRate = 25;
    int keyFrameInterval = 25;
    // x264's constant-quality level (0 lossless ... 51); lower is better and larger.
    int quality = 23;
    const char* speedPreset = "medium";  // x264 preset: "ultrafast" ... "veryslow"
    // Sound: 0 channels writes a movie without sound.
    int sampleRate = 44100;
    int channels = 2;
    int audioBitRate = 128000;
    // The file's tags ("title", "artist", "album", ...).
    std::map<std::string, std::string> tags;
};

class MovieWriter {
  public:
    static fnd::Result<std::unique_ptr<MovieWriter>> create(const std::string& path,
                                                            const MovieSettings& settings);
    ~MovieWriter();
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    const MovieSettings& settings() const { return settings_; }
    // One picture of settings().width x height pixels, `stride` bytes a row.
    fnd::Status writeFrame(const uint8_t* argb32, int stride);
    // `frames` frames of settings().channels interleaved samples in [-1, 1].
    fnd::Status writeAudio(const float* interleaved, int64_t frames);
    fnd::Status finish();

    int64_t framesWritten() const;

  private:
    struct Impl;
    explicit MovieWriter(const MovieSettings& settings);
    MovieSettings settings_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace media
