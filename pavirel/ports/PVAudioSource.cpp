#include "pavirel/ports/PVAudioSource.h"

#include <algorithm>
#include <cstring>

#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"

PVAudioSource::PVAudioSource(std::shared_ptr<PVPort> port, double sampleRate)
    : port_(std::move(port)), sampleRate_(sampleRate) {}

PVAudioSource::~PVAudioSource() = default;

void PVAudioSource::setOwner(const std::shared_ptr<PVAudioUnitSourceOwner>& owner) {
    willChange("owner");
    owner_ = owner;
    ownerAddress_.store(owner.get(), std::memory_order_release);
    didChange("owner");
}

double PVAudioSource::volume() const {
    if (!port_ || port_->mixerMuted()) return 0;
    return port_->mixerVolume();
}

double PVAudioSource::pan() const { return port_ ? port_->mixerPan() : 0; }

std::vector<std::string> PVAudioSource::keyPathsForValuesAffecting(const std::string& key) const {
    if (key == "pan") return {"port.mixerPan"};
    if (key == "volume") return {"port.mixerVolume", "port.mixerMutedByMuteButton", "port.mixerMutedBySoloButton"};
    if (key == "levelMeteringBlock") return {"port.levelMeteringBlock"};
    return fnd::Object::keyPathsForValuesAffecting(key);
}

PVPort* PVAudioSourceGetPort(const PVAudioSource* source) { return source ? source->port_.get() : nullptr; }

const void* PVAudioSourceGetOwner(const PVAudioSource* source) {
    return source ? source->ownerAddress_.load(std::memory_order_acquire) : nullptr;
}

void PVAudioSourceRamp(audio::BufferList* list, uint32_t frames, float start, float step) {
    if (!list) return;
    for (uint32_t b = 0; b < list->count; ++b) {
        auto* d = static_cast<float*>(list->buffers[b].data);
        if (!d) continue;
        const uint32_t n = std::min<uint32_t>(frames, list->buffers[b].byteSize / sizeof(float));
        for (uint32_t k = 0; k < n; ++k) d[k] *= start + float(k) * step;
    }
}

// ------------------------------------------------------------------ loopback source

std::shared_ptr<PVLoopbackAudioUnitSource> PVLoopbackAudioUnitSource::create(const std::shared_ptr<PVPort>& port,
                                                                             double sampleRate) {
    auto sender = std::dynamic_pointer_cast<PVAudioSenderPort>(port);
    PVAssertCondition(sender != nullptr, "Expecting local PVAudioSenderPort", "PVLoopbackAudioUnitSource", __LINE__);
    return std::make_shared<PVLoopbackAudioUnitSource>(std::move(sender), sampleRate);
}

PVLoopbackAudioUnitSource::PVLoopbackAudioUnitSource(std::shared_ptr<PVAudioSenderPort> port, double sampleRate)
    : PVAudioSource(port, sampleRate), sender_(std::move(port)), format_(PVAudioStreamFormatStereoFloat(sampleRate)) {
    PVAssertCondition(sender_ != nullptr, "Expecting local PVAudioSenderPort", "PVLoopbackAudioUnitSource", __LINE__);
    PVBInit(&ring_, kRingBytes);
    sender_->setLoopbackSampleRate(sampleRate);
    sender_->setLoopbackConnected(true);
}

PVLoopbackAudioUnitSource::~PVLoopbackAudioUnitSource() {
    sender_->setLoopbackConnected(false);
    if (ring_.buffer) PVBCleanup(&ring_);
}

void PVLoopbackAudioUnitSource::setSampleRate(double rate) {
    PVAudioSource::setSampleRate(rate);
    sender_->setLoopbackSampleRate(rate);
}

PVAudioSourceFunctionTable PVLoopbackAudioUnitSource::functionTable() const {
    PVAudioSourceFunctionTable t;
    t.render = PVLoopbackSourceRender;
    t.peek = PVLoopbackSourcePeek;
    t.setPriming = PVLoopbackSourceSetPriming;
    t.isIdle = PVLoopbackSourceIsIdle;
    t.receive = PVLoopbackSourceReceive;
    return t;
}

void PVLoopbackSourceReceive(void* source, const audio::TimeStamp* /*ts*/, uint32_t frames) {
    auto* s = static_cast<PVLoopbackAudioUnitSource*>(source);
    audio::BufferList* list = PVBPrepareEmptyBLWithFormat(&s->ring_, s->format_, frames, nullptr);
    if (!list) {
        // Full: what was not played yet is dropped, never the new slice. Receive and render
        // run on the same thread, so clearing (a consumer step) is safe here.
        PVBClear(&s->ring_);
        list = PVBPrepareEmptyBLWithFormat(&s->ring_, s->format_, frames, nullptr);
        if (!list) return;  // a slice larger than the whole ring
    }
    audio::TimeStamp stamp{};
    PVAudioSenderPortReadLoopback(s->sender_.get(), list, frames, &stamp);
    if (stamp.flags & audio::TimeStamp::hostTimeValid) PVBProduceBL(&s->ring_, &stamp);
}

void PVLoopbackSourceRender(void* source, audio::BufferList* list, uint32_t frames, const audio::TimeStamp*) {
    auto* s = static_cast<PVLoopbackAudioUnitSource*>(source);
    if (s->priming_ && s->silent_) {
        if (list) PVAudioBufferListSilence(list, 0, frames);
        return;
    }
    uint32_t got = frames;
    PVBDequeueBLFrames(&s->ring_, &got, list, nullptr, s->format_);
    if (list && got < frames) PVAudioBufferListSilence(list, got, frames - got);
    const bool wantSilent = s->priming_ || got < frames;
    if (wantSilent == s->silent_) return;
    if (list && got > 0) {
        const float start = s->silent_ ? 0.0f : 1.0f;
        const float target = wantSilent ? 0.0f : 1.0f;
        PVAudioSourceRamp(list, got, start, (target - start) / float(got));
    }
    s->silent_ = wantSilent;
}

uint32_t PVLoopbackSourcePeek(void* source, audio::TimeStamp* ts) {
    auto* s = static_cast<PVLoopbackAudioUnitSource*>(source);
    return PVBPeekBL(&s->ring_, ts, s->format_);
}

void PVLoopbackSourceSetPriming(void* source, bool priming) {
    static_cast<PVLoopbackAudioUnitSource*>(source)->priming_ = priming;
}

bool PVLoopbackSourceIsIdle(void* source) { return PVLoopbackSourcePeek(source, nullptr) == 0; }
