#include "engine/ExportFileWriter.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/AudioFileError.h"
#include "platform/foundation/Log.h"

ExportFileWriter::~ExportFileWriter() {
    if (!file_) return;
    fnd::Status s = close();
    if (!s) fnd::log(fnd::LogLevel::Error, "ExportFileWriter: " + s.error().localizedDescription());
}

fnd::Status ExportFileWriter::create(const std::string& path, int32_t sampleRate, int32_t channels,
                                     int32_t maxFrames, audio::AudioFileType fileType) {
    if (file_) {
        fnd::Status s = close();
        if (!s) fnd::log(fnd::LogLevel::Error, "ExportFileWriter: " + s.error().localizedDescription());
    }
    if (maxFrames < 1)
        return audio::audioFileError(audio::AudioFileErrorCode::InvalidArgument,
                                     "An export needs a block size of at least one frame.", path);
    auto created = audio::AudioFileWriter::create(path, fileType, sampleRate, channels);
    if (!created) return created.error();
    file_ = std::move(created.value());
    sampleRate_ = sampleRate;
    channels_ = channels;
    maxFrames_ = maxFrames;
    pcmSamples_.assign(size_t(channels) * size_t(std::max(maxFrames, kBufferFrames)), 0);
    bufferedFrames_ = 0;
    return {};
}

void ExportFileWriter::convert(const float* in, int16_t* pcm, int32_t count) {
    // One pass: scale, clip (NaN fails both comparisons and lands on 0), and convert to an
    // integer, which truncates towards zero already (and, unlike a call to trunc,
    // vectorizes).
    for (int32_t i = 0; i < count; ++i) {
        const float v = in[i] * 32767.0f;
        const float c = v >= 32767.0f ? 32767.0f : v <= -32768.0f ? -32768.0f : (v == v ? v : 0.0f);
        pcm[i] = int16_t(int32_t(c));
    }
}

fnd::Status ExportFileWriter::write(const float* samples, int32_t frames) {
    if (!file_)
        return audio::audioFileError(audio::AudioFileErrorCode::Closed, "No export file is open.");
    if (frames < 0 || (frames > 0 && !samples))
        return audio::audioFileError(audio::AudioFileErrorCode::InvalidArgument,
                                     "A write needs samples and a frame count.", file_->path());
    const int32_t capacity = int32_t(pcmSamples_.size() / size_t(channels_));
    int32_t done = 0;
    while (done < frames) {
        if (bufferedFrames_ == capacity) {
            fnd::Status s = flush();
            if (!s) return s;
        }
        const int32_t n = std::min(frames - done, capacity - bufferedFrames_);
        convert(samples + size_t(done) * size_t(channels_),
                pcmSamples_.data() + size_t(bufferedFrames_) * size_t(channels_), n * channels_);
        bufferedFrames_ += n;
        done += n;
    }
    return {};
}

fnd::Status ExportFileWriter::flush() {
    if (bufferedFrames_ == 0) return {};
    const int32_t n = bufferedFrames_;
    bufferedFrames_ = 0;
    return file_->write(pcmSamples_.data(), n);
}

void ExportFileWriter::cancel() {
    if (!file_) return;
    file_->cancel();
    file_.reset();
    pcmSamples_.clear();
    bufferedFrames_ = 0;
}

fnd::Status ExportFileWriter::close() {
    if (!file_) return {};
    fnd::Status flushed = flush();
    fnd::Status s = file_->close();
    if (!flushed) s = flushed;
    file_.reset();
    pcmSamples_.clear();
    pcmSamples_.shrink_to_fit();
    return s;
}
