/*
 * Implements StandInNode, a Unit that either generates standInSample audio or acts as an effect.
 * As an effect, it takes its input through Unit::render on input element 0 and scales it. A test
 * can set what elementCountInScope answers for each scope and can give the node a peer URL. Before
 * producing anything, render checks initialization, a stored failure, the buffer list, the bus and
 * the frame count, in that order. input_ is sized by resizeBuffers from maximumFramesPerSlice and
 * holds two non-interleaved channels.
 */
#include "platform/audio/StandInNode.h"

#include <algorithm>

namespace audio {

StandInNode::StandInNode(const ComponentDescription& description, Kind kind, std::string peerURL)
    : Unit(description), kind_(kind), peerURL_(std::move(peerURL)) {
    // Effects start with one input element and generators with none; the other scopes stay 0 until
    // setElementCountAnswer changes them.
    counts_[uint32_t(Scope::Input)].store(kind == Kind::Effect ? 1 : 0);
}

StandInNode::~StandInNode() = default;

void StandInNode::setElementCountAnswer(Scope scope, Status status, uint32_t count) {
    // A non-ok status makes elementCountInScope return that status instead of the count.
    countStatus_[uint32_t(scope)].store(status);
    counts_[uint32_t(scope)].store(count);
}

Status StandInNode::elementCountInScope(Scope scope, uint32_t* out) const {
    // Scopes above 2 are rejected before they are used as array indices.
    if (uint32_t(scope) > 2) return status::invalidScope;
    if (Status s = countStatus_[uint32_t(scope)].load()) return s;
    if (out) *out = counts_[uint32_t(scope)].load();
    return status::ok;
}

Status StandInNode::peerURL(std::string* out) const {
    // With no URL, the property is reported as invalid instead of returning an empty string.
    if (peerURL_.empty()) return status::invalidProperty;
    if (out) *out = peerURL_;
    return status::ok;
}

void StandInNode::resizeBuffers() {
    // Two channels of maximumFramesPerSlice floats, matching the layout render builds below.
    input_.assign(size_t(maximumFramesPerSlice()) * 2, 0.0f);
}

Status StandInNode::render(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t bus,
                           uint32_t frames, BufferList* data) {
    if (!isInitialized()) return status::uninitialized;
    // A stored non-ok failure_ is returned before the remaining checks, and such renders are not
    // counted.
    if (Status s = failure_.load(std::memory_order_relaxed)) return s;
    if (!data) return status::invalidParameter;
    if (bus != 0) return status::invalidElement;
    // A request for more frames than maximumFramesPerSlice is refused before anything is recorded.
    if (frames > maximumFramesPerSlice()) return status::tooManyFramesToProcess;
    renders_.fetch_add(1, std::memory_order_relaxed);
    lastSampleTime_.store(timeStamp.sampleTime, std::memory_order_relaxed);
    lastFlags_.store(timeStamp.flags, std::memory_order_relaxed);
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
    // An effect: the host's callback on input element 0 supplies what it processes.
    if (input_.size() < size_t(frames) * 2) return status::tooManyFramesToProcess;
    BufferList in;
    in.count = 2;
    for (uint32_t b = 0; b < 2; ++b)
        in.buffers[b] = Buffer{1, frames * 4, input_.data() + size_t(b) * frames};
    RenderActionFlags inFlags = 0;
    // Unit::render fills both channels of in; if it fails, its status is returned unchanged and no
    // output is written.
    const Status s = Unit::render(&inFlags, timeStamp, 0, frames, &in);
    if (s != status::ok) return s;
    lastInput_.store(frames ? input_[0] : 0.0f, std::memory_order_relaxed);
    const float gain = gain_.load(std::memory_order_relaxed);
    for (uint32_t b = 0; b < buffers; ++b) {
        auto* out = static_cast<float*>(data->buffers[b].data);
        const uint32_t ch = std::max<uint32_t>(1, data->buffers[b].channels);
        if (!out) continue;
        for (uint32_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < ch; ++c) {
                // Output channels above 1 repeat input channel 1; e.g. with 3 interleaved channels
                // each frame gets in0, in1, in1.
                const uint32_t src = std::min<uint32_t>(buffers > 1 ? b : c, 1);
                out[i * ch + c] = input_[size_t(src) * frames + i] * gain;
            }
    }
    // Silence reported by the input is passed on in the caller's flags.
    if (flags && (inFlags & render::outputIsSilence)) *flags |= render::outputIsSilence;
    return status::ok;
}

}  // namespace audio
