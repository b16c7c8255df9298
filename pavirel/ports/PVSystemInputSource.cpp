/*
 * Turns the device's audio input into a source that a receiving mixer pulls from. A
 * PVAudioInputDevice, made by the installed factory or else a PVOutputUnitInputDevice, calls
 * PVSystemInputSourceInputCallback for each captured slice. The callback backdates the slice's
 * host time by the stored latency and writes it into the ring. PVSystemInputSourceAccess, reached
 * through functionTable, reads, trims and fades that ring on the mixer's side. sourceForPort keeps
 * at most one live source per port object in a registry of weak pointers, and it subscribes each
 * source it makes to route changes so the latency stays current.
 */
#include "pavirel/ports/PVSystemInputSource.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "pavirel/ports/PVOutputUnitInputDevice.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVAudioUtilities.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/audio/Session.h"
#include "platform/dispatch/Queue.h"

namespace {

constexpr const char* kSystemInputFile = "PVSystemInputSource";

// The factory is allocated with new and never deleted, so it is still valid during static
// destruction.
PVSystemInputSource::DeviceFactory& systemInputDeviceFactory() {
    static PVSystemInputSource::DeviceFactory& factory = *new PVSystemInputSource::DeviceFactory;
    return factory;
}

// The registry holds weak pointers, so it never keeps a source alive. Entries are keyed by the
// port's address, not by the port's contents.
std::unordered_map<const PVPort*, std::weak_ptr<PVSystemInputSource>>& systemInputRegistry() {
    static std::unordered_map<const PVPort*, std::weak_ptr<PVSystemInputSource>> registry;
    return registry;
}

// A zero status counts as success and is not logged.
void logSystemInputFailure(audio::Status st, const char* call, int line) {
    if (st) PVLogOSStatus(st, call, kSystemInputFile, line);
}

}  // namespace

void PVSystemInputSource::setDeviceFactory(DeviceFactory factory) { systemInputDeviceFactory() = std::move(factory); }

std::shared_ptr<PVSystemInputSource> PVSystemInputSource::sourceForPort(const std::shared_ptr<PVPort>& port,
                                                                       double sampleRate) {
    auto& registry = systemInputRegistry();
    // An entry whose source has already died fails the lock, and a new source then replaces it.
    if (auto it = registry.find(port.get()); it != registry.end())
        if (auto existing = it->second.lock()) return existing;
    auto& factory = systemInputDeviceFactory();
    // Without a factory set, the device's own input through an output unit.
    auto device =
        factory ? factory() : std::shared_ptr<PVAudioInputDevice>(PVOutputUnitInputDevice::create());
    auto source = std::make_shared<PVSystemInputSource>(port, sampleRate, std::move(device));
    // This has to come after make_shared, because observeRouteChanges calls shared_from_this.
    source->observeRouteChanges();
    registry[port.get()] = source;
    return source;
}

// Maps set bits, lowest first, to the left and then the right channel, clamping each bit to the
// device's last channel. For example, mask 0b1000 on 2 channels: bit 3 is at or above 2, so the
// note is printed and min(3, 1) = 1 feeds both sides. Mask 0b10100 on 8 channels gives 2 and 4.
void PVSystemInputSource::channelMapForMask(uint32_t mask, uint32_t available, uint32_t* left, uint32_t* right) {
    // With no channels available, last stays 0 instead of wrapping round to UINT32_MAX.
    const uint32_t last = available ? available - 1 : 0;
    uint32_t map[2];
    int entries = 0;
    for (uint32_t i = 0; i < 32 && entries < 2; ++i) {
        if (!(mask & (1u << i))) continue;
        if (i >= available)
            std::fprintf(stderr, "Note: PVSystemInputSource wants channel %d, only %d available; using channel %d instead\n",
                         int(i), int(available), int(last));
        map[entries++] = std::min(i, last);
    }
    // On a mono device, min(1, 0) makes both sides channel 0.
    if (entries == 0) {
        // No channel named: the first two inputs, as a stereo input would be taken.
        map[0] = 0;
        map[1] = std::min(1u, last);
    } else if (entries == 1) {
        map[1] = map[0];
    }
    *left = map[0];
    *right = map[1];
}

PVSystemInputSource::PVSystemInputSource(std::shared_ptr<PVPort> port, double sampleRate,
                                         std::shared_ptr<PVAudioInputDevice> device)
    : PVAudioSource(std::move(port), sampleRate), device_(std::move(device)),
      format_(PVAudioStreamFormatStereoFloat(sampleRate)) {
    // The ring is initialised before the early return, so the destructor's PVBCleanup always has a
    // ring to clean up.
    PVBInit(&ring_, kRingBytes);
    if (!device_) return;
    logSystemInputFailure(device_->setDeliveredFormat(format_), "kAudioUnitProperty_StreamFormat", __LINE__);
    uint32_t left = 0, right = 1;
    // A source without a port uses mask 0, that is, channels 0 and 1.
    channelMapForMask(this->port() ? this->port()->audioComponentDescription().subtype : 0, device_->hardwareChannels(),
                      &left, &right);
    logSystemInputFailure(device_->setChannelMap(left, right), "kAudioOutputUnitProperty_ChannelMap", __LINE__);
    logSystemInputFailure(device_->setInputCallback(PVSystemInputSourceInputCallback, this),
                          "AudioUnitSetProperty(kAudioOutputUnitProperty_SetInputCallback)", __LINE__);
    updateLatencies();
    // Start comes last, so the first callback already finds the delivered format, the channel map
    // and the latency in place. Each failure above is logged, and construction carries on
    // regardless.
    logSystemInputFailure(device_->start(), "AudioOutputUnitStart", __LINE__);
}

void PVSystemInputSource::observeRouteChanges() {
    std::weak_ptr<PVSystemInputSource> weak =
        std::static_pointer_cast<PVSystemInputSource>(shared_from_this());
    // The observer captures only a weak pointer, so it never keeps the source alive. A source that
    // dies before the main queue runs the block is skipped by the lock.
    routeChangeToken_ = audio::Session::shared().addRouteChangeObserver([weak](const fnd::Dictionary&) {
        dispatch::Queue::main().async([weak] {
            if (auto s = weak.lock()) s->updateLatencies();
        });
    });
}

PVSystemInputSource::~PVSystemInputSource() {
    // The observer is removed before anything else is torn down, so no new latency update is
    // queued afterwards.
    if (routeChangeToken_) audio::Session::shared().removeObserver(routeChangeToken_);
    auto& registry = systemInputRegistry();
    // The entry is erased only if it is expired. A newer source registered for the same port
    // address is left in place.
    if (auto it = registry.find(port().get()); it != registry.end() && it->second.expired()) registry.erase(it);
    // Stopping the device and clearing the callback happen before PVBCleanup, so the input thread
    // cannot write into a ring that has been freed.
    if (device_) {
        device_->stop();
        device_->setInputCallback(nullptr, nullptr);
    }
    PVBCleanup(&ring_);
}

// The sum of input and output latency is clamped at 0 seconds and stored in host ticks. It is
// atomic because the input callback reads it on the input thread.
void PVSystemInputSource::updateLatencies() {
    if (device_)
        latencyTicks_.store(PVHostTicksFromSeconds(std::max(0.0, device_->inputLatency() + device_->outputLatency())));
}

// The new rate reaches the device's delivered format; a failure is only logged.
void PVSystemInputSource::setSampleRate(double rate) {
    PVAudioSource::setSampleRate(rate);
    if (device_)
        logSystemInputFailure(device_->setDeliveredFormat(PVAudioStreamFormatStereoFloat(rate)),
                              "kAudioUnitProperty_StreamFormat", __LINE__);
}

// This runs on the input thread as the ring's only producer. It reserves space in the ring, has
// the device render into that space, and commits it. It returns ok even when it drops the slice or
// the render fails.
audio::Status PVSystemInputSourceInputCallback(void* ref, audio::RenderActionFlags*, const audio::TimeStamp* timeStamp,
                                               uint32_t, uint32_t frames, audio::BufferList*) {
    auto* s = static_cast<PVSystemInputSource*>(ref);
    audio::TimeStamp stamp = timeStamp ? *timeStamp : audio::TimeStamp{};
    // The subtraction is clamped at 0 so the unsigned value cannot wrap. For example, hostTime
    // 1000 with latency 300 gives 700; with latency 1200 it gives 0.
    const uint64_t latency = s->latencyTicks_.load(std::memory_order_relaxed);
    // The moment the sound reached the input.
    stamp.hostTime = stamp.hostTime > latency ? stamp.hostTime - latency : 0;
    // The call returns null when the ring cannot take `frames` more frames.
    audio::BufferList* block = PVBPrepareEmptyBLWithFormat(&s->ring_, s->format_, frames, &stamp);
    if (!block) {
        // Full: the consumer has fallen behind. Emptying the ring is the consumer's job;
        // this slice is dropped and the consumer flushes at its next read.
        s->flushRequested_.store(true, std::memory_order_release);
        // Setting the flag with release ordering pairs with the consumer's acq_rel exchange in
        // flushIfAsked.
        return audio::status::ok;
    }
    audio::RenderActionFlags flags = 0;
    // The device is handed the unadjusted timestamp, while the ring records the backdated one.
    const audio::Status st = s->device_->renderInput(&flags, timeStamp ? *timeStamp : audio::TimeStamp{}, frames, block);
    // The reserved block is committed only on success, so a failed render leaves nothing new for
    // the consumer.
    if (st == audio::status::ok)
        PVBProduceBL(&s->ring_, &stamp);
    else if (PVLogRateLimitAllows())
        PVLogOSStatus(st, "AudioUnitRender", kSystemInputFile, __LINE__);
    return audio::status::ok;
}

// This struct is a friend of the source; its static functions match the function table's void*
// entries and run on the mixer's render thread.
struct PVSystemInputSourceAccess {
    static void flushIfAsked(PVSystemInputSource* s) {
        // The exchange reads and clears the request in one step. A request that arrives after it
        // is seen at the next call.
        if (s->flushRequested_.exchange(false, std::memory_order_acq_rel)) PVBClear(&s->ring_);
    }
    static void render(void* source, audio::BufferList* list, uint32_t frames, const audio::TimeStamp*) {
        auto* s = static_cast<PVSystemInputSource*>(source);
        flushIfAsked(s);
        // While priming is held after its fade-out, the ring is not read at all, so captured
        // frames keep accumulating.
        if (s->priming_ && s->silent_) {
            if (list) PVAudioBufferListSilence(list, 0, frames);
            return;
        }
        uint32_t got = frames;
        // `got` returns the number of frames actually dequeued.
        PVBDequeueBLFrames(&s->ring_, &got, list, nullptr, s->format_);
        // For example, with 300 frames held and 512 asked for, all 300 are consumed and the whole
        // list is zeroed.
        if (got < frames) {
            // An underrun: a whole slice of silence (what was there is consumed).
            if (list) PVAudioBufferListSilence(list, 0, frames);
            return;
        }
        // silent_ records the gain the last slice ended at. The ramp runs only on the slice after
        // priming changes. For example, when leaving silence, the gain starts at 0 and steps by
        // 1/512, so frame 511 is scaled by 511/512.
        if (s->priming_ != s->silent_) {
            const float start = s->silent_ ? 0.0f : 1.0f;
            const float target = s->priming_ ? 0.0f : 1.0f;
            PVAudioSourceRamp(list, frames, start, (target - start) / float(frames));
            s->silent_ = s->priming_;
        }
    }
    // Flushing first means a pending full-ring request reads back as 0 frames held.
    static uint32_t peek(void* source, audio::TimeStamp* ts) {
        auto* s = static_cast<PVSystemInputSource*>(source);
        flushIfAsked(s);
        return PVBPeekBL(&s->ring_, ts, s->format_);
    }
    static void setPriming(void* source, bool priming) { static_cast<PVSystemInputSource*>(source)->priming_ = priming; }
    // Trims the backlog so that about one slice remains. For example, 600 held with frames 512 is
    // more than 528, so the 88 oldest are dropped; 520 held is within 528 and is kept.
    static void receive(void* source, const audio::TimeStamp*, uint32_t frames) {
        auto* s = static_cast<PVSystemInputSource*>(source);
        flushIfAsked(s);
        // While priming holds the source silent, nothing is trimmed.
        if (s->priming_ && s->silent_) return;
        uint32_t held = PVBPeekBL(&s->ring_, nullptr, s->format_);
        if (held > frames + PVSystemInputSource::kReceiveSlack) {
            // Keep the input's delay at one slice.
            uint32_t drop = held - frames;
            PVBDequeueBLFrames(&s->ring_, &drop, nullptr, nullptr, s->format_);
        }
    }
};

// All four entries point at PVSystemInputSourceAccess, and the source pointer is passed back to
// them as the void* argument.
PVAudioSourceFunctionTable PVSystemInputSource::functionTable() const {
    PVAudioSourceFunctionTable t;
    t.render = PVSystemInputSourceAccess::render;
    t.peek = PVSystemInputSourceAccess::peek;
    t.setPriming = PVSystemInputSourceAccess::setPriming;
    t.receive = PVSystemInputSourceAccess::receive;
    return t;
}
