#include "platform/media/MovieTrimmer.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "platform/audio/SongFile.h"
#include "platform/media/Asset.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/MovieWriter.h"
#include "platform/media/VideoFrameReader.h"

namespace media {

namespace {

fnd::Error movieTrimmerError(const std::string& text) {
    return fnd::Error(kMovieWriterErrorDomain, 1, text);
}

}  // namespace

fnd::Status MovieTrimmer::trim(const std::string& source, const std::string& destination, double start,
                               double end) {
    auto opened = VideoFrameReader::open(source);
    if (!opened) return opened.error();
    VideoFrameReader& pictures = *opened.value();
    const double frameDuration = pictures.frameDuration() > 0 ? pictures.frameDuration() : 1.0 / 30;
    const int frameRate =
        std::clamp(int(std::lround(1.0 / frameDuration)), 1, CaptureSession::Limits::kMaxFrameRate);

    // The sound, when the movie has any, read at the rate the camera records it.
    std::unique_ptr<audio::SongFile> sound;
    if (auto song = audio::SongFile::open(source); song.ok()) {
        sound = std::move(song.value());
        fnd::Status format = sound->setClientFormat(audio::StreamFormat::floatInterleaved(
            CaptureSession::Limits::kSampleRate, CaptureSession::Limits::kChannels));
        if (!format.ok()) sound.reset();
    }
    const double soundLength =
        sound ? double(sound->clientLengthFrames()) / CaptureSession::Limits::kSampleRate : 0;

    // Whole pictures: the first one shown at `start`, the last one that begins before `end`
    // (and before the movie's end).
    const Time length = Asset::make(source)->duration();
    if (length.isValid()) end = std::min(end, length.seconds());
    start = std::max(start, 0.0);
    const int64_t first = int64_t(std::floor(start * frameRate + 1e-6));
    const int64_t last = int64_t(std::ceil(end * frameRate - 1e-6));  // one past
    if (last <= first) return movieTrimmerError("The part to keep is empty.");

    MovieSettings settings;
    settings.width = pictures.width();
    settings.height = pictures.height();
    settings.frameRate = frameRate;
    settings.keyFrameInterval = frameRate;
    settings.quality = CaptureSession::Limits::kQuality;
    settings.speedPreset = CaptureSession::Limits::kSpeedPreset;
    settings.sampleRate = CaptureSession::Limits::kSampleRate;
    settings.channels = sound ? CaptureSession::Limits::kChannels : 0;
    auto made = MovieWriter::create(destination, settings);
    if (!made) return made.error();
    MovieWriter& writer = *made.value();

    // Sound first skipped up to the first picture's time, then written picture by picture
    // so that both stay in step (and the writer interleaves them).
    const int rate = CaptureSession::Limits::kSampleRate;
    const int channels = CaptureSession::Limits::kChannels;
    std::vector<float> chunk;
    int64_t soundDone = 0;  // frames of the source's sound consumed
    auto soundUpTo = [&](int64_t frame, bool write) -> fnd::Status {
        if (!sound) return fnd::Status();
        while (soundDone < frame) {
            const int64_t want = std::min<int64_t>(frame - soundDone, 4096);
            chunk.assign(size_t(want) * channels, 0.0f);
            // Past the sound's end, or after a damaged end, silence keeps the step.
            for (int64_t got = 0; got < want && double(soundDone + got) / rate < soundLength;) {
                auto r = sound->read(chunk.data() + got * channels, want - got);
                if (!r.ok() || r.value() == 0) break;
                got += r.value();
            }
            if (write) {
                if (fnd::Status st = writer.writeAudio(chunk.data(), want); !st.ok()) return st;
            }
            soundDone += want;
        }
        return fnd::Status();
    };
    auto soundFrameOf = [&](int64_t picture) {
        return int64_t(std::llround(double(picture) * rate / frameRate));
    };
    if (fnd::Status st = soundUpTo(soundFrameOf(first), false); !st.ok()) return st;

    int64_t written = 0;
    for (int64_t n = first; n < last; ++n) {
        auto frame = pictures.frameAt((double(n) + 0.5) / frameRate);
        if (!frame) {
            if (written > 0) break;  // the movie ended early: keep what it has
            return frame.error();
        }
        auto image = pictures.image(frame.value(), settings.width, settings.height);
        if (!image) return image.error();
        cairo_surface_t* surface = image.value()->surface();
        cairo_surface_flush(surface);
        if (fnd::Status st = writer.writeFrame(cairo_image_surface_get_data(surface),
                                               cairo_image_surface_get_stride(surface));
            !st.ok())
            return st;
        ++written;
        if (fnd::Status st = soundUpTo(soundFrameOf(n + 1), true); !st.ok()) return st;
    }
    return writer.finish();
}

}  // namespace media
