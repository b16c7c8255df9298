/*
 * Buffers device input in a ring of interleaved float frames between a capture driver and a
 * consumer. The driver calls captured() each cycle: it copies what fits, advances written_ and
 * calls the input callback with bus 1 and no buffer list, so the callback has to call read() to
 * get audio. read() pulls frames through the optional channel map into the delivered format and
 * advances read_. start() sizes the ring and resets both counters before opening the driver.
 */
#include "platform/audio/UnitInput.h"

#include <algorithm>
#include <cstring>

#include "platform/audio/Unit.h"  // hostTimeNow

namespace audio {

Status UnitInput::setChannelMap(const std::vector<int32_t>& map) {
    if (map.size() > kMaxChannels) return status::invalidPropertyValue;
    // Slots past the map's end become -1 (silent); an empty map turns mapping off, so output
    // channel c reads captured channel c.
    for (uint32_t k = 0; k < kMaxChannels; ++k) map_[k].store(k < map.size() ? map[k] : -1);
    mapSet_.store(!map.empty());
    return status::ok;
}

std::vector<int32_t> UnitInput::channelMap() const {
    std::vector<int32_t> out;
    if (!mapSet_.load()) return out;
    for (uint32_t k = 0; k < kMaxChannels; ++k) out.push_back(map_[k].load());
    while (!out.empty() && out.back() == -1) out.pop_back();
    return out;
}

Status UnitInput::setInputCallback(RenderCallback callback) {
    callback_.update([&](RenderCallback& cb) { cb = callback; });
    return status::ok;
}

Status UnitInput::start(const StreamFormat& hardware, uint32_t framesPerCycle) {
    // A second start() returns ok and keeps the first format.
    if (driver_) return status::ok;
    channels_ = std::clamp<uint32_t>(hardware.channelsPerFrame, 1, kMaxChannels);
    ring_.assign(size_t(kRingFrames) * channels_, 0.0f);
    written_.store(0);
    read_.store(0);
    sampleTime_ = 0;
    auto driver = makeCaptureDriver();
    if (!driver) return status::noDevice;
    // If open() fails, driver_ stays null, so stop() does nothing and a later start() tries again.
    if (Status s = driver->open(*this, hardware.sampleRate, channels_, framesPerCycle)) return s;
    driver_ = std::move(driver);
    running_.store(true);
    return status::ok;
}

void UnitInput::stop() {
    if (!driver_) return;
    running_.store(false);
    driver_->close();
    driver_.reset();
}

void UnitInput::captured(const float* interleaved, uint32_t frames) {
    // A consumer that fell a whole ring behind loses the newest frames: the producer never
    // writes where the consumer may be reading.
    uint64_t w = written_.load(std::memory_order_relaxed);
    const uint64_t held = w - read_.load(std::memory_order_acquire);
    // When the consumer is a full ring behind, room is 0 and the whole cycle is dropped.
    const uint32_t room = uint32_t(kRingFrames - std::min<uint64_t>(held, kRingFrames));
    const uint32_t keep = std::min(frames, room);
    for (uint32_t done = 0; done < keep;) {
        const uint32_t at = uint32_t(w % kRingFrames);
        // The copy is split where the ring wraps: n never runs past the ring's last frame.
        const uint32_t n = std::min(keep - done, kRingFrames - at);
        std::memcpy(ring_.data() + size_t(at) * channels_, interleaved + size_t(done) * channels_,
                    sizeof(float) * n * channels_);
        done += n;
        w += n;
    }
    // The release store publishes the copied frames before read() can see the new count.
    written_.store(w, std::memory_order_release);
    TimeStamp ts;
    ts.sampleTime = sampleTime_;
    ts.hostTime = hostTimeNow();
    ts.flags = TimeStamp::sampleTimeValid | TimeStamp::hostTimeValid;
    // Sample time advances by every frame the device delivered, dropped ones included, so time
    // stamps follow the device's count.
    sampleTime_ += frames;
    callback_.read([&](const RenderCallback& cb) {
        if (!cb.proc) return;
        RenderActionFlags flags = 0;
        cb.proc(cb.refCon, &flags, &ts, 1, frames, nullptr);
    });
}

uint32_t UnitInput::read(uint32_t frames, BufferList* data, const StreamFormat& delivered) {
    const uint64_t w = written_.load(std::memory_order_acquire);
    const uint64_t r = read_.load(std::memory_order_relaxed);
    const uint32_t got = uint32_t(std::min<uint64_t>(w - r, frames));
    // Missing frames are padded at the front: asking for 512 with 200 buffered gives 312 silent
    // frames followed by the 200 oldest buffered frames.
    const uint32_t missing = frames - got;
    const uint32_t outChannels = delivered.channelsPerFrame;
    const bool mapped = mapSet_.load(std::memory_order_relaxed);
    for (uint32_t c = 0; c < outChannels && c < kMaxChannels; ++c) {
        const int32_t want = mapped ? map_[c].load(std::memory_order_relaxed) : int32_t(c);
        // A channel is silent when its map entry is -1 or names a channel that was not captured.
        const bool silent = want < 0 || uint32_t(want) >= channels_;
        for (uint32_t i = 0; i < frames; ++i) {
            float v = 0;
            if (!silent && i >= missing) {
                const uint64_t frame = (r + (i - missing)) % kRingFrames;
                v = ring_[size_t(frame) * channels_ + uint32_t(want)];
            }
            if (delivered.isNonInterleaved()) {
                if (c < data->count) static_cast<float*>(data->buffers[c].data)[i] = v;
            } else if (delivered.isFloat()) {
                static_cast<float*>(data->buffers[0].data)[size_t(i) * outChannels + c] = v;
            } else {
                // 1.0 scales to 32768 and is clamped to 32767.
                const float s = std::clamp(v * 32768.0f, -32768.0f, 32767.0f);
                static_cast<int16_t*>(data->buffers[0].data)[size_t(i) * outChannels + c] = int16_t(s);
            }
        }
    }
    // The counter advances only by the frames actually read, never by the padding.
    read_.store(r + got, std::memory_order_release);
    return got;
}

}  // namespace audio
