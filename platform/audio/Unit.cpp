/*
 * Implements the shared helpers (four-character code text, status names, the monotonic clock, PCM
 * format builders) and the Unit base class. Setters for formats and the slice size validate first,
 * then take stateMutex_, refuse while rendering(), call resizeBuffers() if initialized, and notify
 * property listeners only after the lock is released. Input callbacks and render notifications
 * live together in one Hooks record inside hooks_: other threads replace it through update(), and
 * render() reads it through read(). A render cycle runs the pre-render notifications, then the
 * bus's callback or the unconnected fallback, then the post-render notifications, and zeroes the
 * buffers if the middle step fails.
 */
#include "platform/audio/Unit.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace audio {

// Byte i is taken from bit 24 - 8*i, most significant first, so fourCC("auou") prints
// 'a','u','o','u'; any byte outside 32..126 becomes '?', whether char is signed or not.
std::string fourCCString(FourCC code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        char c = char((code >> (24 - 8 * i)) & 0xff);
        s[i] = (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// Any code not listed, including positive values, maps to "unknown status".
const char* statusName(Status s) {
    switch (s) {
        case status::ok: return "no error";
        case status::invalidProperty: return "invalid property";
        case status::invalidParameter: return "invalid parameter";
        case status::invalidElement: return "invalid element";
        case status::noConnection: return "no connection";
        case status::failedInitialization: return "failed initialization";
        case status::tooManyFramesToProcess: return "too many frames to process";
        case status::invalidFile: return "invalid file";
        case status::formatNotSupported: return "format not supported";
        case status::uninitialized: return "uninitialized";
        case status::invalidScope: return "invalid scope";
        case status::propertyNotWritable: return "property not writable";
        case status::cannotDoInCurrentContext: return "cannot do in current context";
        case status::invalidPropertyValue: return "invalid property value";
        case status::propertyNotInUse: return "property not in use";
        case status::initialized: return "initialized";
        case status::invalidOfflineRender: return "invalid offline render";
        case status::unauthorized: return "unauthorized";
        case status::noDevice: return "no output device";
        default: return "unknown status";
    }
}

// The steady clock's epoch is unspecified, so these values only mean something when compared with
// or subtracted from other hostTimeNow() results.
uint64_t hostTimeNow() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

namespace {

// Packed linear PCM, one frame per packet; non-interleaved formats describe one channel's buffer.
StreamFormat linearPcmFormat(double rate, uint32_t channels, uint32_t flags, uint32_t bytesPerSample,
                             bool interleaved) {
    StreamFormat f;
    f.sampleRate = rate;
    f.formatID = StreamFormat::linearPCM;
    // Packed is always set; the non-interleaved flag is added only when interleaved is false.
    f.formatFlags = flags | StreamFormat::flagIsPacked | (interleaved ? 0 : StreamFormat::flagIsNonInterleaved);
    // An interleaved frame holds every channel, a non-interleaved buffer holds only one: float
    // stereo gives 4*2 = 8 bytes interleaved and 4 non-interleaved. Packet and frame sizes match
    // because each packet is one frame.
    f.bytesPerFrame = f.bytesPerPacket = bytesPerSample * (interleaved ? channels : 1);
    f.framesPerPacket = 1;
    f.channelsPerFrame = channels;
    f.bitsPerChannel = 8 * bytesPerSample;
    return f;
}

}  // namespace

StreamFormat StreamFormat::floatInterleaved(double rate, uint32_t channels) {
    return linearPcmFormat(rate, channels, StreamFormat::flagIsFloat, 4, true);
}

StreamFormat StreamFormat::floatNonInterleaved(double rate, uint32_t channels) {
    return linearPcmFormat(rate, channels, StreamFormat::flagIsFloat, 4, false);
}

StreamFormat StreamFormat::int16Interleaved(double rate, uint32_t channels) {
    return linearPcmFormat(rate, channels, StreamFormat::flagIsSignedInteger, 2, true);
}

namespace {
// Formats a unit renders: float32 in either layout, or interleaved 16-bit integers.
bool renderable(const StreamFormat& f) {
    // The channel cap is BufferList::maxBuffers (8) even for interleaved formats, so a
    // non-interleaved list never needs more buffers than it can hold.
    if (!f.isLinearPCM() || f.channelsPerFrame == 0 || f.channelsPerFrame > BufferList::maxBuffers ||
        f.framesPerPacket != 1 || f.sampleRate <= 0)
        return false;
    uint32_t perBuffer = f.channelsPerBuffer();
    // The float flag is tested first, so float formats need 32 bits and 4 bytes per channel in
    // each buffer: interleaved stereo must say 8 bytes per frame, non-interleaved stereo 4.
    if (f.isFloat()) return f.bitsPerChannel == 32 && f.bytesPerFrame == 4 * perBuffer;
    // Integer samples are only accepted interleaved.
    if (f.isNonInterleaved()) return false;
    // Integer formats need the signed flag and 16 bits; unsigned or 24-bit integers fail with
    // formatNotSupported.
    return (f.formatFlags & StreamFormat::flagIsSignedInteger) && f.bitsPerChannel == 16 &&
           f.bytesPerFrame == 2 * perBuffer;
}
}  // namespace

// Every slot of every scope starts as interleaved float stereo at 44,100 Hz, including the Global
// row, which setStreamFormat() never writes.
Unit::Unit(const ComponentDescription& description) : description_(description) {
    for (auto& scope : formats_)
        for (auto& f : scope) f = StreamFormat::floatInterleaved(44100, 2);
}

Unit::~Unit() = default;

Status Unit::initialize() {
    std::lock_guard<std::mutex> guard(stateMutex_);
    // A second call is a no-op and does not resize again.
    if (initialized_.load()) return status::ok;
    // Buffers are sized before initialized_ becomes true, so render(), which checks that flag
    // first, never runs on unsized buffers.
    resizeBuffers();
    initialized_.store(true);
    return status::ok;
}

Status Unit::uninitialize() {
    std::lock_guard<std::mutex> guard(stateMutex_);
    // Only the flag is cleared; subclass buffers are left as they are, and render() then answers
    // uninitialized.
    if (rendering()) return status::cannotDoInCurrentContext;
    initialized_.store(false);
    return status::ok;
}

Status Unit::setStreamFormat(Scope scope, Element element, const StreamFormat& format) {
    // All validation happens before the lock, so a bad call never waits on another thread.
    if (!validScope(scope) || scope == Scope::Global) return status::invalidScope;
    if (element >= maxElements) return status::invalidElement;
    if (!renderable(format)) return status::formatNotSupported;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (rendering()) return status::cannotDoInCurrentContext;
        formats_[uint32_t(scope)][element] = format;
        // The output unit renders in one format: what its input element is given is
        // what its output element hands on, and the other way round.
        if (element == 0) formats_[scope == Scope::Input ? 2 : 1][0] = format;
        if (initialized_.load()) resizeBuffers();
    }
    // stateMutex_ is not recursive, so listeners are called only after it is released; a listener
    // may then call streamFormat() without deadlocking.
    notifyPropertyChanged(Property::StreamFormat, scope, element);
    return status::ok;
}

Status Unit::streamFormat(Scope scope, Element element, StreamFormat* out) const {
    if (!validScope(scope) || scope == Scope::Global) return status::invalidScope;
    if (element >= maxElements) return status::invalidElement;
    if (!out) return status::invalidParameter;
    std::lock_guard<std::mutex> guard(stateMutex_);
    *out = formats_[uint32_t(scope)][element];
    return status::ok;
}

Status Unit::setRenderCallback(Scope scope, Element element, RenderCallback callback) {
    // Global scope is accepted and writes the same per-element slot as Input; a callback with a
    // null proc makes render() fall back to renderUnconnectedElement().
    if (scope != Scope::Input && scope != Scope::Global) return status::invalidScope;
    if (element >= maxElements) return status::invalidElement;
    hooks_.update([&](Hooks& h) { h.inputCallbacks[element] = callback; });
    notifyPropertyChanged(Property::SetRenderCallback, scope, element);
    return status::ok;
}

Status Unit::setMaximumFramesPerSlice(uint32_t frames) {
    // The accepted range is 1 to 65536 frames.
    if (frames == 0 || frames > 65536) return status::invalidPropertyValue;
    {
        std::lock_guard<std::mutex> guard(stateMutex_);
        if (rendering()) return status::cannotDoInCurrentContext;
        maxFrames_.store(frames);
        if (initialized_.load()) resizeBuffers();
    }
    notifyPropertyChanged(Property::MaximumFramesPerSlice, Scope::Global, 0);
    return status::ok;
}

Status Unit::addRenderNotify(RenderProc proc, void* refCon) {
    if (!proc) return status::invalidParameter;
    // The lambda cannot return a status itself, so the result is carried out through this captured
    // variable.
    Status result = status::ok;
    hooks_.update([&](Hooks& h) {
        RenderCallback cb{proc, refCon};
        for (uint32_t i = 0; i < h.notifyCount; ++i)
            if (h.notifies[i] == cb) return;
        if (h.notifyCount == maxRenderNotifies) {
            result = status::invalidParameter;
            return;
        }
        h.notifies[h.notifyCount++] = cb;
    });
    return result;
}

Status Unit::removeRenderNotify(RenderProc proc, void* refCon) {
    // Every copy of the pair is removed while keeping the others in order, and freed slots are
    // reset; an unknown pair still returns ok.
    hooks_.update([&](Hooks& h) {
        RenderCallback cb{proc, refCon};
        uint32_t out = 0;
        for (uint32_t i = 0; i < h.notifyCount; ++i)
            if (!(h.notifies[i] == cb)) h.notifies[out++] = h.notifies[i];
        for (uint32_t i = out; i < h.notifyCount; ++i) h.notifies[i] = {};
        h.notifyCount = out;
    });
    return status::ok;
}

Status Unit::addPropertyListener(Property property, PropertyListenerProc proc, void* refCon) {
    if (!proc) return status::invalidParameter;
    std::lock_guard<std::mutex> guard(listenerMutex_);
    // Duplicates are not merged: the same triple added twice runs twice, and
    // removePropertyListener() erases every copy.
    listeners_.push_back({property, proc, refCon});
    return status::ok;
}

Status Unit::removePropertyListener(Property property, PropertyListenerProc proc, void* refCon) {
    std::lock_guard<std::mutex> guard(listenerMutex_);
    std::erase_if(listeners_, [&](const Listener& l) {
        return l.property == property && l.proc == proc && l.refCon == refCon;
    });
    return status::ok;
}

void Unit::notifyPropertyChanged(Property property, Scope scope, Element element) {
    // Matching listeners are copied under the lock and called outside it, so a listener may add or
    // remove listeners without deadlocking on listenerMutex_.
    std::vector<Listener> due;
    {
        std::lock_guard<std::mutex> guard(listenerMutex_);
        for (const auto& l : listeners_)
            if (l.property == property) due.push_back(l);
    }
    for (const auto& l : due) l.proc(l.refCon, this, property, scope, element);
}

Status Unit::renderUnconnectedElement(RenderActionFlags* flags, uint32_t, uint32_t, BufferList* data) {
    // bus and frames are ignored: each buffer is zeroed over its whole byteSize.
    data->clear();
    *flags |= render::outputIsSilence;
    return status::ok;
}

Status Unit::isRunning(bool*) const { return status::invalidProperty; }
Status Unit::isInterAppConnected(bool*) const { return status::invalidProperty; }
Status Unit::nodeComponentDescription(ComponentDescription*) const { return status::invalidProperty; }
Status Unit::peerURL(std::string*) const { return status::invalidProperty; }
Status Unit::hostCallbacks(HostCallbacks*) const { return status::invalidProperty; }
Status Unit::elementCountInScope(Scope, uint32_t*) const { return status::invalidProperty; }

Status Unit::render(RenderActionFlags* flags, const TimeStamp& timeStamp, uint32_t bus, uint32_t frames,
                    BufferList* data) {
    // Checks run in this order, so an uninitialized unit answers uninitialized even for a bad bus
    // or null data.
    if (!initialized_.load()) return status::uninitialized;
    if (bus >= maxElements) return status::invalidElement;
    if (!data) return status::invalidParameter;
    if (frames > maxFrames_.load()) return status::tooManyFramesToProcess;
    RenderActionFlags local = 0;
    // A null flags pointer is replaced by a local word, so the steps below can always write
    // through it.
    if (!flags) flags = &local;
    Status result = status::ok;
    hooks_.read([&](const Hooks& h) {
        for (uint32_t i = 0; i < h.notifyCount; ++i) {
            // Each notification gets its own copy of the flags, so whatever a pre-render
            // notification writes reaches neither the callback nor the next notification.
            RenderActionFlags f = *flags | render::preRender;
            h.notifies[i].proc(h.notifies[i].refCon, &f, &timeStamp, bus, frames, data);
        }
        const RenderCallback& cb = h.inputCallbacks[bus];
        if (cb.proc)
            result = cb.proc(cb.refCon, flags, &timeStamp, bus, frames, data);
        else
            result = renderUnconnectedElement(flags, bus, frames, data);
        // A failing callback still has its status returned, but the caller gets zeroed buffers
        // marked silent.
        if (result != status::ok) {
            data->clear();
            *flags |= render::outputIsSilence;
        }
        for (uint32_t i = 0; i < h.notifyCount; ++i) {
            // Post-render flags are the caller's flags after the callback with preRender removed;
            // after a failed callback (e.g. noConnection) each notification sees postRender,
            // postRenderError and outputIsSilence. Only outputIsSilence flows back to the caller.
            RenderActionFlags f = (*flags & ~render::preRender) | render::postRender;
            if (result != status::ok) f |= render::postRenderError;
            h.notifies[i].proc(h.notifies[i].refCon, &f, &timeStamp, bus, frames, data);
            // A notification may mark the cycle silent (e.g. a muted tap).
            *flags |= (f & render::outputIsSilence);
        }
    });
    return result;
}

}  // namespace audio
