#pragma once
// ExportFileWriter — writes the offline export render to an audio file: interleaved
// float blocks in, 16-bit PCM WAVE or AAC in MPEG-4 audio out.
//
// The AAC is the low-complexity profile (AAC-LC) at 128 kb/s, not AAC Main, by choice:
// every player decodes LC, while many decoders (hardware ones especially) refuse Main,
// and an export must open wherever it is sent.
//
// Samples are scaled by 32767, clipped to [-32768, 32767] and truncated towards zero
// (1.0 -> 32767, -1.5 -> -32768, 0.99999 -> 32766; NaN -> 0).
//
// A caller may rely on:
// - create(), write() and close() report every failure; after a failed write, later
//   writes and close() return the same error and close() removes the partial file, so
//   a failed export never reads as a success and never leaves a file behind;
// - the file appears at its path, complete, only when close() succeeds (replacing a file
//   that was there);
// - write() takes any number of frames (more than maxFrames go through in pieces);
// - written frames reach the file in runs of kBufferFrames (and the rest at close()):
//   a failure to store them is reported by the write() or close() that hands them on;
// - the destructor closes a writer that is still open (errors are logged).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/AudioFileWriter.h"
#include "platform/foundation/Error.h"

class ExportFileWriter {
public:
    // Frames converted before they go to the file in one write: large writes cost the
    // system far less per byte than a block's 4 KB at a time.
    static constexpr int32_t kBufferFrames = 32768;

    ExportFileWriter() = default;
    ~ExportFileWriter();
    ExportFileWriter(const ExportFileWriter&) = delete;
    ExportFileWriter& operator=(const ExportFileWriter&) = delete;

    // Starts a file at `path`; maxFrames is the block size the buffers are sized for.
    fnd::Status create(const std::string& path, int32_t sampleRate, int32_t channels, int32_t maxFrames,
                       audio::AudioFileType fileType);
    // Appends `frames` interleaved frames of `samples` (channels x frames floats).
    fnd::Status write(const float* samples, int32_t frames);
    // Finishes the file; a no-op success when nothing is open.
    fnd::Status close();
    // Abandons the file (a cancelled export): nothing appears at the path.
    void cancel();

    bool isOpen() const { return file_ != nullptr; }
    int32_t sampleRate() const { return sampleRate_; }
    int32_t channels() const { return channels_; }
    int32_t maxFrames() const { return maxFrames_; }
    // Frames taken by write(), whether or not they have reached the file yet.
    int64_t framesWritten() const { return file_ ? file_->framesWritten() + bufferedFrames_ : 0; }

    // The float to 16-bit conversion write() applies, for `count` samples.
    static void convert(const float* in, int16_t* pcm, int32_t count);

private:
    // Hands the buffered frames to the file.
    fnd::Status flush();

    std::unique_ptr<audio::AudioFileWriter> file_;
    int32_t sampleRate_ = 0;
    int32_t channels_ = 0;
    int32_t maxFrames_ = 0;
    std::vector<int16_t> pcmSamples_;  // kBufferFrames converted frames, bufferedFrames_ of them held
    int32_t bufferedFrames_ = 0;
};
