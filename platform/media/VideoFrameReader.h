#pragma once
// media::VideoFrameReader — finds the picture a movie shows at a given time, with
// FFmpeg, and turns it into an image of a requested size. The synchronous core of
// media::Player (which runs it off the main thread); usable on its own by tests and tools.
//
// How a time is reached:
// - a recently decoded picture that covers the time answers at once: small moves back and
//   forth, and a paused player asking again, cost nothing;
// - a time ahead of the decoder is reached by decoding forward when it is near (up to
//   kForwardDecodeLimit seconds) or when a seek would land on a key frame the decoder has
//   already passed;
// - anything else (backwards, far ahead) first looks for a kept picture whose span meets
//   [time - before, time + after] (the tolerances), and otherwise seeks to the key frame
//   at or before the time and decodes forward from there. The pictures decoded on the way are kept (up to a
//   memory budget), so playing backwards steps through them without seeking again.
// A frame's span is [its time, its time + the stream's frame duration); before the first
// picture the first one is shown, after the last the last one.
//
// Input is a file from outside: the reader opens only local files through the same
// demuxer list as the song reader, and a stream that yields no picture (corrupt, an
// unknown codec) is reported as an error instead of being retried without end.
// One thread at a time.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/ui/Image.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace audio::detail {
class InputFile;
}

namespace media {

inline constexpr const char* kVideoErrorDomain = "media.Video";
enum class VideoError : int64_t { NoVideo = 1, NoDecoder = 2, DoesNotDecode = 3, Abandoned = 4 };

struct DecodedFrame {
    AVFrame* frame = nullptr;  // owned by the reader
    double time = 0;           // seconds from the start of the stream
    size_t bytes = 0;
};

class VideoFrameReader {
  public:
    static constexpr double kForwardDecodeLimit = 1.0;
    // Decoded pictures kept for stepping back and forth.
    static constexpr size_t kCacheBytes = size_t(96) << 20;
    static constexpr size_t kCacheFrames = 90;
    // Packets in a row that give no picture before the stream counts as broken.
    static constexpr int kMaxFruitlessPackets = 300;

    static fnd::Result<std::unique_ptr<VideoFrameReader>> open(const std::string& path);
    ~VideoFrameReader();
    VideoFrameReader(const VideoFrameReader&) = delete;
    VideoFrameReader& operator=(const VideoFrameReader&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    // Width over height as shown (the pixels' own aspect ratio applied).
    double displayAspect() const { return aspect_; }
    double frameDuration() const { return frameDuration_; }

    // The picture for `time` (see above). `abandon` is asked between pictures; when it
    // answers true the search stops with VideoError::Abandoned and the decoder stays where
    // it got to (a newer time continues from there). The frame stays valid until the next
    // call.
    fnd::Result<DecodedFrame> frameAt(double time, double toleranceBefore = 0, double toleranceAfter = 0,
                                      const std::function<bool()>& abandon = {});

    // `frame` scaled to width x height pixels (swscale, bilinear) as an opaque image.
    fnd::Result<ui::ImagePtr> image(const DecodedFrame& frame, int width, int height);

    struct Stats {
        int64_t keyFrameSeeks = 0;
        int64_t framesDecoded = 0;
        int64_t cacheHits = 0;
        int64_t badPackets = 0;
    };
    const Stats& stats() const { return stats_; }

  private:
    VideoFrameReader() = default;
    const DecodedFrame* cached(double time, double before, double after) const;
    fnd::Status seekTo(double time);
    // The time of the key frame a seek to `time` lands on (from the container's index;
    // -infinity when the index does not say).
    double keyFrameAtOrBefore(double time) const;
    // Decodes the next picture into the cache; false at the end of the stream.
    fnd::Result<bool> decodeNext();
    void keep(AVFrame* frame, double time);

    std::unique_ptr<audio::detail::InputFile> input_;
    int stream_ = -1;
    double timeBase_ = 0;
    double startTime_ = 0;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    int width_ = 0, height_ = 0;
    double aspect_ = 1;
    double frameDuration_ = 1.0 / 25;
    // The decoder's position: the time of the last picture it gave since the last seek
    // (none right after a seek), and whether it reached the end.
    bool haveLast_ = false;
    double lastTime_ = 0;
    bool ended_ = false;
    // Where the next picture comes from: the last picture's time, or right after a seek
    // the key frame's.
    bool decoderKnown_ = false;
    double decoderAt_ = 0;
    bool flushed_ = false;  // the end-of-stream packet went in
    bool everDecoded_ = false;
    std::deque<DecodedFrame> cache_;  // in decoding order
    size_t cacheBytes_ = 0;
    Stats stats_;
};

}  // namespace media
