#pragma once
// audio::SongFile — reads any song file the system accepts (MP3, AAC/M4A, ALAC, FLAC,
// Ogg Vorbis/Opus, WAVE, AIFF, CAF, the audio track of an MP4/MOV video) as linear PCM
// in a client format of the caller's choosing.
//
// A caller may rely on:
// - open() succeeds only for a file whose audio actually decodes: the first frames are
//   decoded before it returns; an unreadable, empty, foreign or silent-by-construction
//   file is an error with a readable description;
// - lengthFrames() is exact, in frames at the file's own rate: encoder priming and
//   padding (LAME gapless info, MP4 edit lists, Opus pre-skip) are removed, and the
//   streams are scanned when the container only estimates its duration;
// - read() delivers exactly clientLengthFrames() frames in total, in order, then 0; if
//   the file ends before its stated length, read() delivers what there is and then
//   returns a Truncated error (and keeps returning it);
// - a packet that fails to decode becomes silence of the same duration, so the audio
//   after it stays in time; decodeErrors() counts such packets;
// - mono is played on both channels at full level; more than two channels are mixed
//   down. Reads run on one thread at a time (the object is not shared);
// - a plain 16-bit PCM WAVE file (WaveFileHeader) read at its own rate is read straight
//   from the file into the caller's buffer, without loading FFmpeg; any other file, or
//   that one at another rate, goes through FFmpeg, with the same results.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio/Types.h"
#include "platform/foundation/Error.h"

namespace audio {

class SongFile {
public:
    static fnd::Result<std::unique_ptr<SongFile>> open(const std::string& path);
    ~SongFile();
    SongFile(const SongFile&) = delete;
    SongFile& operator=(const SongFile&) = delete;

    const std::string& path() const { return path_; }
    // Exact length at the file's own sample rate.
    int64_t lengthFrames() const { return lengthFrames_; }
    // Rate and channels of the file; formatID 'lpcm' (with its sample layout) for
    // uncompressed audio, else the codec's four-character code ('aac ', '.mp3', 'flac',
    // 'alac', 'vorb', 'opus') or 0.
    const StreamFormat& fileFormat() const { return fileFormat_; }
    // FFmpeg's short codec name ("mp3", "aac", "pcm_s16le", ...).
    const std::string& codecName() const { return codecName_; }

    // What read() produces: linear PCM, packed and interleaved, 16-bit signed integer or
    // 32-bit float, 1 or 2 channels, any rate from 8 kHz to 384 kHz. The default is
    // 32-bit float at the file's rate and channel count (stereo for more than two).
    // Only before the first read.
    fnd::Status setClientFormat(const StreamFormat& format);
    const StreamFormat& clientFormat() const { return clientFormat_; }
    // Frames read() delivers in all: lengthFrames() scaled to the client rate, truncated.
    int64_t clientLengthFrames() const { return clientLengthFrames_; }

    // Reads up to `frames` frames into `buffer` (frames x bytesPerFrame bytes); returns
    // the frames delivered, fewer only at the end, 0 after it.
    fnd::Result<int64_t> read(void* buffer, int64_t frames);
    // Frames delivered so far.
    int64_t position() const { return position_; }
    // Packets that failed to decode and were replaced by silence.
    int decodeErrors() const;

private:
    struct Decoder;
    struct WaveReader;
    SongFile() = default;
    // Opens `path` (already checked to be a non-empty regular file) with FFmpeg.
    static fnd::Result<std::unique_ptr<SongFile>> openWithDecoder(const std::string& path);
    fnd::Result<int64_t> readWave(void* buffer, int64_t frames);

    std::string path_;
    std::string codecName_;
    StreamFormat fileFormat_;
    StreamFormat clientFormat_;
    int64_t lengthFrames_ = 0;
    int64_t clientLengthFrames_ = 0;
    int64_t position_ = 0;
    std::unique_ptr<Decoder> decoder_;   // FFmpeg's, when wave_ is not used
    std::unique_ptr<WaveReader> wave_;  // the direct reader of a plain WAVE file
};

}  // namespace audio
