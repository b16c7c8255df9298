/*
 * Records what an output unit renders into a WAVE file. start() checks the unit's input-scope
 * client format, sizes an interleaved stereo float buffer for the whole recording and adds the
 * post-render tap. notify() then copies each cycle's frames into that buffer on the render thread
 * and publishes how many it holds through written_. finishIfFull() runs on the main thread; once
 * written_ reaches capacity_, it removes the tap, converts the floats to 16-bit and writes the
 * file.
 */
#include "app/main/LarkspanTestRecorder.h"

#include <algorithm>
#include <cmath>

#include "platform/audio/AudioFileWriter.h"

LarkspanTestRecorder& LarkspanTestRecorder::shared() {
    static LarkspanTestRecorder* recorder = new LarkspanTestRecorder;
    return *recorder;
}

bool LarkspanTestRecorder::start(const std::shared_ptr<audio::OutputUnit>& unit, double seconds,
                                 const std::string& path) {
    // A set unit_ means a recording runs. `!(seconds > 0)` also rejects NaN.
    if (unit_ || !unit || !(seconds > 0) || path.empty()) return false;
    audio::StreamFormat format;
    if (unit->streamFormat(audio::Scope::Input, 0, &format) != audio::status::ok || !format.isLinearPCM() ||
        format.channelsPerFrame == 0 || !(format.sampleRate > 0) ||
        !(format.isFloat() || format.bitsPerChannel == 16))
        return false;
    format_ = format;
    path_ = path;
    // For example, 2.5 s at 48000 Hz gives 120000 frames, so the buffer holds 240000 floats.
    capacity_ = uint64_t(std::llround(seconds * format.sampleRate));
    frames_.assign(size_t(capacity_) * 2, 0.0f);
    written_.store(0);
    // The buffer and counter are ready before the tap exists, so notify() never allocates.
    if (unit->addRenderNotify(&LarkspanTestRecorder::notify, this) != audio::status::ok) {
        frames_ = {};
        return false;
    }
    unit_ = unit;
    return true;
}

std::optional<bool> LarkspanTestRecorder::finishIfFull() {
    // The acquire load pairs with notify()'s release store, so every frame counted here is
    // visible.
    if (!unit_ || written_.load(std::memory_order_acquire) < capacity_) return std::nullopt;
    unit_->removeRenderNotify(&LarkspanTestRecorder::notify, this);
    unit_.reset();
    std::vector<int16_t> pcm(frames_.size());
    for (size_t i = 0; i < frames_.size(); ++i)
        pcm[i] = int16_t(std::lrint(std::clamp(frames_[i], -1.0f, 1.0f) * 32767.0f));
    frames_ = {};
    auto writer =
        audio::AudioFileWriter::create(path_, audio::AudioFileType::Wave, int(format_.sampleRate), 2);
    // unit_ was already reset, so a failed write still ends the recording and lets another start.
    return writer.ok() && (*writer)->write(pcm.data(), int64_t(capacity_)).ok() && (*writer)->close().ok();
}

audio::Status LarkspanTestRecorder::notify(void* refCon, audio::RenderActionFlags* flags,
                                           const audio::TimeStamp*, uint32_t bus, uint32_t frames,
                                           audio::BufferList* data) {
    auto* self = static_cast<LarkspanTestRecorder*>(refCon);
    // Only bus 0's post-render calls carry the unit's final output; other calls are ignored.
    if (bus != 0 || !data || !flags || !(*flags & audio::render::postRender)) return audio::status::ok;
    const uint64_t at = self->written_.load(std::memory_order_relaxed);
    // Capped by the space left: with capacity 1000, 900 written and 512 frames, n is 100. Once
    // full, n is 0.
    const uint32_t n = uint32_t(std::min<uint64_t>(frames, self->capacity_ - at));
    const audio::StreamFormat& f = self->format_;
    const uint32_t channels = f.channelsPerFrame;
    // The sample of channel c at frame i, in the client layout.
    auto sample = [&](uint32_t i, uint32_t c) -> float {
        if (f.isNonInterleaved()) {
            if (c >= data->count || !data->buffers[c].data) return 0.0f;
            return static_cast<const float*>(data->buffers[c].data)[i];
        }
        if (data->count == 0 || !data->buffers[0].data) return 0.0f;
        if (f.isFloat()) return static_cast<const float*>(data->buffers[0].data)[size_t(i) * channels + c];
        // 16-bit samples are scaled by 1/32768, so -32768 becomes -1.0.
        return static_cast<const int16_t*>(data->buffers[0].data)[size_t(i) * channels + c] *
               (1.0f / 32768.0f);
    };
    float* out = self->frames_.data() + size_t(at) * 2;
    for (uint32_t i = 0; i < n; ++i) {
        out[2 * i] = sample(i, 0);
        // A mono client gives min(1, 0) = 0, so both outputs take channel 0. Beyond two channels,
        // only the first two are kept.
        out[2 * i + 1] = sample(i, std::min(1u, channels - 1));
    }
    self->written_.store(at + n, std::memory_order_release);
    return audio::status::ok;
}
