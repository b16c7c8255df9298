/*
 * Renders StandInExtension. Each render first records the host's time stamp, then either returns a
 * status queued by failRenders or produces audio. A generator writes standInSample values computed
 * from sample time and channel. An effect pulls two non-interleaved channels from the host into
 * input_, which didAllocateRenderResources sizes, and writes them out scaled by the effect gain.
 * Counters and last-seen values are atomics so test threads can read them while renders run.
 */
#include "platform/audio/StandInExtension.h"

#include <algorithm>

namespace audio {

StandInExtension::StandInExtension(const ComponentDescription& description, Kind kind, uint32_t outputBusses)
    : AudioUnitV3(description, outputBusses, kind == Kind::Effect ? 1 : 0), kind_(kind) {}

void StandInExtension::failRenders(Status status, int times) {
    failure_.store(status);
    // An ok (zero) status clears any pending failures. A negative times is stored as is, and
    // internalRender never counts it down.
    failuresLeft_.store(status ? times : 0);
}

Status StandInExtension::didAllocateRenderResources() {
    // Two channels of maximumFramesToRender floats each, laid out channel 0 then channel 1.
    input_.assign(size_t(maximumFramesToRender()) * 2, 0.0f);
    return status::ok;
}

Status StandInExtension::internalRender(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t frames,
                                        int64_t, BufferList* data, const PullInputBlock* pullInput) {
    lastSampleTime_.store(timeStamp.sampleTime, std::memory_order_relaxed);
    lastHostTime_.store(timeStamp.hostTime, std::memory_order_relaxed);
    lastFlags_.store(timeStamp.flags, std::memory_order_relaxed);
    // A positive count is decremented on each failed render, while a negative one stays and fails
    // every render. Failed renders are not added to renders_.
    const int left = failuresLeft_.load(std::memory_order_relaxed);
    if (left != 0) {
        if (left > 0) failuresLeft_.store(left - 1, std::memory_order_relaxed);
        return failure_.load(std::memory_order_relaxed);
    }
    renders_.fetch_add(1, std::memory_order_relaxed);
    const uint32_t buffers = std::min(data->count, BufferList::maxBuffers);
    if (kind_ == Kind::Generator) {
        for (uint32_t b = 0; b < buffers; ++b) {
            auto* out = static_cast<float*>(data->buffers[b].data);
            const uint32_t ch = std::max<uint32_t>(1, data->buffers[b].channels);
            if (!out) continue;
            for (uint32_t i = 0; i < frames; ++i)
                for (uint32_t c = 0; c < ch; ++c)
                    out[i * ch + c] = standInSample(timeStamp.sampleTime + i, buffers > 1 ? b : c);
        }
        return status::ok;
    }
    // An effect needs the host's pull block and room in input_ for both channels.
    if (!pullInput || !*pullInput || input_.size() < size_t(frames) * 2) return status::noConnection;
    BufferList in;
    in.count = 2;
    for (uint32_t b = 0; b < 2; ++b)
        in.buffers[b] = Buffer{1, frames * 4, input_.data() + size_t(b) * frames};
    RenderActionFlags inFlags = 0;
    const Status s = (*pullInput)(&inFlags, &timeStamp, frames, 0, &in);
    if (s != status::ok) return s;
    lastInput_.store(frames ? input_[0] : 0.0f, std::memory_order_relaxed);
    const float gain = gain_.load(std::memory_order_relaxed);
    for (uint32_t b = 0; b < buffers; ++b) {
        auto* out = static_cast<float*>(data->buffers[b].data);
        const uint32_t ch = std::max<uint32_t>(1, data->buffers[b].channels);
        if (!out) continue;
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < ch; ++c)
                out[i * ch + c] =
                    input_[size_t(std::min<uint32_t>(buffers > 1 ? b : c, 1)) * frames + i] * gain;
    }
    // Silence reported by the input is passed on in the caller's flags.
    if (flags && (inFlags & render::outputIsSilence)) *flags |= render::outputIsSilence;
    return status::ok;
}

}  // namespace audio
