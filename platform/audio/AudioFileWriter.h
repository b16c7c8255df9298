#pragma once
// audio::AudioFileWriter — writes interleaved 16-bit PCM into a new audio file: a WAVE
// file of 16-bit PCM, or AAC-LC at 128 kb/s in an MPEG-4 audio (.m4a) file.
//
// A caller may rely on:
// - nothing appears at the destination path until close() succeeds: the audio goes to
//   a hidden temporary file beside it, which close() finishes, flushes to disk and
//   renames over the destination (replacing an existing file);
// - every failure is reported: create(), write() and close() return the error; after a
//   failed write every later call returns that first error, and close() removes the
//   partial file instead of finishing it;
// - the M4A file declares the encoder's priming in an edit list at the sample rate's
//   time scale, so readers recover exactly the frames written;
// - destroying a writer that was not closed closes it (errors are logged).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/audio/Types.h"
#include "platform/foundation/Error.h"

namespace audio {

enum class AudioFileType {
    Wave,  // RIFF WAVE, 16-bit PCM
    M4a,   // MPEG-4 audio, AAC-LC 128 kb/s
};

class AudioFileWriter {
public:
    // A writer for `channels` (1 or 2) at `sampleRate` (8 kHz to 96 kHz for M4A).
    static fnd::Result<std::unique_ptr<AudioFileWriter>> create(const std::string& path, AudioFileType type,
                                                                int sampleRate, int channels);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Appends `frames` interleaved frames.
    fnd::Status write(const int16_t* samples, int64_t frames);
    // Finishes the file and moves it into place. Idempotent: a second call returns the
    // first one's result.
    fnd::Status close();
    // Abandons the file: the temporary file is removed and nothing appears at the
    // destination; later calls return a Closed error. For work stopped half-way.
    void cancel();

    const std::string& path() const { return path_; }
    AudioFileType type() const { return type_; }
    // The format of the file's data ('lpcm' 16-bit or 'aac ').
    const StreamFormat& fileFormat() const { return fileFormat_; }
    // The format write() takes: 16-bit signed interleaved at the file's rate.
    const StreamFormat& clientFormat() const { return clientFormat_; }
    int64_t framesWritten() const { return framesWritten_; }

private:
    struct Encoder;
    AudioFileWriter() = default;
    fnd::Status fail(fnd::Error error);
    fnd::Status finish();
    void discard();

    std::string path_;
    std::string tempPath_;
    int tempFd_ = -1;
    AudioFileType type_ = AudioFileType::Wave;
    StreamFormat fileFormat_;
    StreamFormat clientFormat_;
    int64_t framesWritten_ = 0;
    bool closed_ = false;
    std::optional<fnd::Error> error_;
    std::unique_ptr<Encoder> encoder_;
};

}  // namespace audio
