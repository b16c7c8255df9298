#pragma once
// media::ExportSession — writes the audio of an asset into a new file, in the background.
//
//   auto session = media::ExportSession::make(asset, media::Preset::Passthrough);
//   session->setOutputFileType(media::FileType::CoreAudio);
//   session->setOutputURL(fnd::URL::fileURL(dir + "/song.caf"));
//   session->exportAsynchronously([](std::shared_ptr<media::ExportSession> s) { ... });
//
// Presets and the file types each writes:
// - Passthrough -> CoreAudio: the asset's audio as it is. A file with nothing but its
//   audio track passes through unchanged, in its own container (which keeps the encoder
//   delay and padding that make its length exact; nothing is decoded, so hours of audio
//   are ready at once): beside the source the output is a second name of the same file,
//   elsewhere a copy. Readers take the container from the content, not the name. From a
//   file with other tracks (a video) the audio track (the one audio::SongFile plays) goes
//   into a CAF file: linear PCM packets copied unchanged; anything else (compressed
//   audio, whose delay and padding a CAF copy would lose) decoded and written as linear
//   PCM, 16-bit, or 24-bit when the source is lossless with more than 16 bits. Rate and
//   channels are kept (more than two channels are mixed to stereo when decoding). Read
//   back, the file has exactly the source's frames.
// - Passthrough -> MPEG4: the asset's audio and video tracks, packets copied unchanged
//   (nothing decoded), into an MPEG-4 movie (timestamps kept; other tracks, such as
//   subtitles or data, are left out). Fails with ExportErrorCode::WriteFailed when the
//   MPEG-4 container cannot hold one of the codecs.
// - AppleM4A -> AppleM4A (MPEG-4 audio, whatever the output's extension): AAC-LC at
//   128 kb/s, mono or stereo, exact length through the file's edit list; the source's
//   rate when it is one of AAC's up to 48 kHz, else the next one above (48 kHz at most).
// Any other pairing fails with ExportErrorCode::UnsupportedFileType.
//
// A caller may rely on:
// - exportAsynchronously() returns at once; the work and then the completion run on a
//   background queue, never on the main thread. The completion is called exactly once,
//   with the session itself, after status() has reached Completed, Failed or Cancelled;
// - nothing appears at the output URL until the file is complete: it is written to a
//   hidden temporary file beside it, flushed, and linked into place without replacing
//   anything. An output file that exists already makes the export fail
//   (ExportErrorCode::FileAlreadyExists) and is left alone: delete it first;
// - cancelExport() is prompt (the work checks it between packets) and final: once it has
//   returned, the session never puts a file at the output URL, status() is Cancelled
//   (unless the export had already completed or failed), and the temporary file is gone
//   by the time the completion runs;
// - a failed export leaves no file behind either, and error() says why;
// - status(), error(), progress() and cancelExport() may be called from any thread.
// The output settings are fixed once the export has started (later calls are ignored).

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/media/Asset.h"

namespace media {

enum class Preset { Passthrough, AppleM4A };
enum class FileType { CoreAudio, AppleM4A, MPEG4 };

enum class ExportStatus : int {
    Unknown = 0,
    Waiting = 1,
    Exporting = 2,
    Completed = 3,
    Failed = 4,
    Cancelled = 5
};

inline constexpr const char* kExportErrorDomain = "media.export";
enum class ExportErrorCode : int {
    Unknown = 1,
    NoOutputURL,          // no output URL, or not a file URL
    UnsupportedFileType,  // no output file type, or one the preset does not write
    FileAlreadyExists,    // something is at the output URL already
    SourceUnreadable,     // the asset cannot be read, has no audio or is protected
    DecodeFailed,         // the source's audio stopped decoding
    WriteFailed,          // the output could not be written, finished or moved into place
    ForcedForTesting,     // the test hook said so (its own error is used when it gives one)
};

class ExportSession : public std::enable_shared_from_this<ExportSession> {
  public:
    using Completion = std::function<void(std::shared_ptr<ExportSession>)>;

    static std::shared_ptr<ExportSession> make(std::shared_ptr<Asset> asset, Preset preset);
    ~ExportSession();

    const std::shared_ptr<Asset>& asset() const { return asset_; }
    Preset preset() const { return preset_; }
    static std::vector<FileType> supportedFileTypes(Preset preset);

    void setOutputFileType(FileType type);
    std::optional<FileType> outputFileType() const;
    void setOutputURL(const fnd::URL& url);
    std::optional<fnd::URL> outputURL() const;

    // Starts the export. A second call is a programming error (throws
    // fnd::Exception kInternalInconsistencyException).
    void exportAsynchronously(Completion completion);
    void cancelExport();

    ExportStatus status() const { return status_.load(); }
    std::optional<fnd::Error> error() const;
    // 0 to 1, as far as the work has come.
    float progress() const { return progress_.load(); }

    // Tests: a hook asked at the start of every export (on its background thread); an
    // error it returns makes that export fail with it, without touching the output (an
    // error without a domain becomes ExportErrorCode::ForcedForTesting). nullptr removes it.
    static void setFailureHookForTesting(std::function<std::optional<fnd::Error>(Preset)> hook);

    ExportSession(const ExportSession&) = delete;
    ExportSession& operator=(const ExportSession&) = delete;

  private:
    ExportSession(std::shared_ptr<Asset> asset, Preset preset);
    void run(Completion completion);
    void finish(ExportStatus status, std::optional<fnd::Error> error);
    bool cancelled() const { return cancelRequested_.load(std::memory_order_relaxed); }

    std::shared_ptr<Asset> asset_;
    Preset preset_;
    mutable std::mutex mutex_;  // guards the settings, error_, and placing the file vs cancelling
    std::optional<FileType> fileType_;
    std::optional<fnd::URL> outputURL_;
    std::optional<fnd::Error> error_;
    bool started_ = false;
    std::atomic<ExportStatus> status_{ExportStatus::Unknown};
    std::atomic<bool> cancelRequested_{false};
    std::atomic<float> progress_{0};
};

}  // namespace media
