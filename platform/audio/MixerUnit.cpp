/*
 * Mixes callback-fed buses into one stereo output. Configuration calls edit a bus table under
 * configMutex_ and publish it whole through table_, while volume, pan, output volume and metering
 * are separate atomics. Element 0's input callback leads to mix(), which renders each bus into one
 * shared scratch pair, applies gain and balance, adds it to the output and meters it.
 */
#include "platform/audio/MixerUnit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/audio/Component.h"

namespace audio {

// Defaults are a stereo 44.1 kHz output, every bus at unity volume and centre pan, and every meter
// at the floor until metering writes it.
MixerUnit::MixerUnit(const ComponentDescription& description) : Unit(description) {
    output_ = StreamFormat::floatNonInterleaved(44100, 2);
    for (auto& v : volume_) v.store(1.0f);
    for (auto& p : pan_) p.store(0.0f);
    for (auto& a : averageDB_) a.store(kFloorDB);
    for (auto& p : peakDB_) p.store(kFloorDB);
    // Element 0's input callback of the base unit is the mix: pulling output bus 0 runs it.
    Unit::setRenderCallback(Scope::Input, 0, {mixProc, this});
}

MixerUnit::~MixerUnit() { Unit::setRenderCallback(Scope::Input, 0, {}); }

void MixerUnit::registerComponent() {
    static std::once_flag once;
    std::call_once(once, [] {
        Component::registerComponent({component::typeMixer, fourCC("mcmx"), component::manufacturerSystem},
                                     "Multichannel Mixer",
                                     [](const ComponentDescription& d) { return std::make_shared<MixerUnit>(d); });
    });
}

bool MixerUnit::supported(const StreamFormat& f, bool output) const {
    return f.isLinearPCM() && f.isFloat() && f.isNonInterleaved() && f.bitsPerChannel == 32 && f.bytesPerFrame == 4 &&
           f.framesPerPacket == 1 && (output ? f.channelsPerFrame == 2 : (f.channelsPerFrame == 1 || f.channelsPerFrame == 2)) &&
           f.sampleRate > 0;
}

// Allowed only before initialization; the count bounds which buses the setters accept and how many
// buses mix() visits.
Status MixerUnit::setElementCount(uint32_t inputs) {
    if (inputs == 0 || inputs > maxInputs) return status::invalidPropertyValue;
    if (isInitialized()) return status::cannotDoInCurrentContext;
    inputCount_.store(inputs);
    return status::ok;
}

Status MixerUnit::setInputCallback(uint32_t bus, RenderCallback callback) {
    if (bus >= inputCount_.load()) return status::invalidElement;
    std::lock_guard guard(configMutex_);
    // config_ holds the last published table, so each change edits it and republishes every bus,
    // not only this one.
    config_.buses[bus].callback = callback;
    table_.update([&](Table& t) { t = config_; });  // returns once no render thread sees the old callback
    return status::ok;
}

Status MixerUnit::setInputFormat(uint32_t bus, const StreamFormat& format) {
    if (bus >= inputCount_.load()) return status::invalidElement;
    if (!supported(format, false) || format.sampleRate != outputFormat().sampleRate) return status::formatNotSupported;
    std::lock_guard guard(configMutex_);
    config_.buses[bus].channels = format.channelsPerFrame;
    table_.update([&](Table& t) { t = config_; });
    return status::ok;
}

// Built from the output's rate and the stored channel count, since a bus keeps nothing else of its
// format.
Status MixerUnit::inputFormat(uint32_t bus, StreamFormat* out) const {
    if (bus >= inputCount_.load()) return status::invalidElement;
    if (!out) return status::invalidParameter;
    *out = StreamFormat::floatNonInterleaved(sampleRate_.load(), table_.value().buses[bus].channels);
    return status::ok;
}

Status MixerUnit::setOutputFormat(const StreamFormat& format) {
    if (!supported(format, true)) return status::formatNotSupported;
    if (isInitialized()) return status::cannotDoInCurrentContext;
    std::lock_guard guard(stateMutex_);
    output_ = format;
    sampleRate_.store(format.sampleRate);
    return status::ok;
}

StreamFormat MixerUnit::outputFormat() const {
    std::lock_guard guard(stateMutex_);
    return output_;
}

Status MixerUnit::setInputVolume(uint32_t bus, float volume) {
    if (bus >= inputCount_.load()) return status::invalidElement;
    // Written as !(volume >= 0) so that NaN is refused along with negatives; there is no upper
    // limit.
    if (!(volume >= 0)) return status::invalidParameter;
    volume_[bus].store(volume);
    return status::ok;
}

Status MixerUnit::setInputPan(uint32_t bus, float pan) {
    if (bus >= inputCount_.load()) return status::invalidElement;
    if (!(pan >= -1 && pan <= 1)) return status::invalidParameter;
    pan_[bus].store(pan);
    return status::ok;
}

Status MixerUnit::setOutputVolume(float volume) {
    if (!(volume >= 0)) return status::invalidParameter;
    outputVolume_.store(volume);
    return status::ok;
}

Status MixerUnit::postAveragePower(uint32_t meter, float* dB) const {
    // Index maxInputs is the output meter and is always accepted; an input meter must be below the
    // current element count.
    if (meter > maxInputs || (meter != kOutputMeter && meter >= inputCount_.load())) return status::invalidElement;
    if (!dB) return status::invalidParameter;
    *dB = averageDB_[meter].load();
    return status::ok;
}

Status MixerUnit::postPeakHold(uint32_t meter, float* dB) const {
    if (meter > maxInputs || (meter != kOutputMeter && meter >= inputCount_.load())) return status::invalidElement;
    if (!dB) return status::invalidParameter;
    *dB = peakDB_[meter].load();
    return status::ok;
}

Status MixerUnit::setPostAveragePower(uint32_t, float) { return status::propertyNotWritable; }

void MixerUnit::resizeBuffers() {
    // The scratch holds a left half and a right half of maximumFramesPerSlice() frames each,
    // reused by every bus in turn.
    scratchFrames_ = maximumFramesPerSlice();
    scratch_.assign(size_t(2) * scratchFrames_, 0.0f);
}

Status MixerUnit::mixProc(void* refCon, RenderActionFlags* flags, const TimeStamp* ts, uint32_t, uint32_t frames,
                          BufferList* data) {
    return static_cast<MixerUnit*>(refCon)->mix(flags, ts, frames, data);
}

// Both channels' squares are averaged together. For 512 frames at 44,100 Hz, seconds ≈ 0.0116, so
// a ≈ 1 − e^(−0.0387) ≈ 0.038 of the gap to the new mean is closed, and the held peak falls about
// 0.23 dB unless a higher peak replaces it.
void MixerUnit::meter(uint32_t index, const float* l, const float* r, uint32_t frames, double rate) {
    if (frames == 0) return;
    double sum = 0;
    float peak = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        sum += double(l[i]) * l[i] + double(r[i]) * r[i];
        peak = std::max({peak, std::fabs(l[i]), std::fabs(r[i])});
    }
    const double seconds = frames / rate;
    const double mean = sum / (2.0 * frames);
    const double a = 1.0 - std::exp(-seconds / 0.3);
    meanSquare_[index] += float(a * (mean - meanSquare_[index]));
    const float avg = meanSquare_[index] > 0 ? 10.0f * std::log10(meanSquare_[index]) : kFloorDB;
    averageDB_[index].store(std::max(avg, kFloorDB), std::memory_order_relaxed);
    const float peakDB = peak > 0 ? std::max(20.0f * std::log10(peak), kFloorDB) : kFloorDB;
    const float held = peakDB_[index].load(std::memory_order_relaxed) - float(20.0 * seconds);
    peakDB_[index].store(std::max({peakDB, held, kFloorDB}), std::memory_order_relaxed);
}

Status MixerUnit::mix(RenderActionFlags* flags, const TimeStamp* ts, uint32_t frames, BufferList* data) {
    // Both output buffers must exist, and the slice must fit the scratch; a slice longer than the
    // last resizeBuffers() size is refused, not overrun.
    if (data->count < 2 || frames > scratchFrames_) return status::tooManyFramesToProcess;
    auto* outL = static_cast<float*>(data->buffers[0].data);
    auto* outR = static_cast<float*>(data->buffers[1].data);
    std::memset(outL, 0, size_t(frames) * 4);
    std::memset(outR, 0, size_t(frames) * 4);
    const double rate = sampleRate_.load(std::memory_order_relaxed);
    const bool metering = metering_.load(std::memory_order_relaxed);
    bool any = false;
    const uint32_t count = inputCount_.load(std::memory_order_relaxed);
    float* l = scratch_.data();
    // Every bus renders into the same l and r halves, which are added to the output before the
    // next bus overwrites them.
    float* r = l + scratchFrames_;
    table_.read([&](const Table& t) {
        for (uint32_t bus = 0; bus < count; ++bus) {
            const Bus& b = t.buses[bus];
            if (!b.callback.proc) continue;
            BufferList in;
            in.count = b.channels;
            in.buffers[0] = {1, frames * 4, l};
            if (b.channels == 2) in.buffers[1] = {1, frames * 4, r};
            RenderActionFlags busFlags = 0;
            // A bus whose callback fails adds nothing, is not metered and does not make the output
            // count as non-silent.
            if (b.callback.proc(b.callback.refCon, &busFlags, ts, bus, frames, &in) != status::ok) continue;
            // A mono bus rendered only into l; copying it to r feeds both sides before the
            // balance.
            if (b.channels == 1) std::memcpy(r, l, size_t(frames) * 4);
            const float v = volume_[bus].load(std::memory_order_relaxed);
            const float p = pan_[bus].load(std::memory_order_relaxed);
            // For example, v = 1 and p = 0.5 give gl = 0.5 and gr = 1, while p = -0.25 gives gl =
            // 1 and gr = 0.75.
            const float gl = v * (p > 0 ? 1 - p : 1.0f), gr = v * (p < 0 ? 1 + p : 1.0f);
            for (uint32_t i = 0; i < frames; ++i) {
                l[i] *= gl;
                r[i] *= gr;
                outL[i] += l[i];
                outR[i] += r[i];
            }
            if (metering) meter(bus, l, r, frames, rate);
            any = true;
        }
    });
    // Applied after the bus meters, so those show levels before the output volume; the output
    // meter shows the final level.
    const float ov = outputVolume_.load(std::memory_order_relaxed);
    if (ov != 1.0f)
        for (uint32_t i = 0; i < frames; ++i) outL[i] *= ov, outR[i] *= ov;
    if (metering) meter(kOutputMeter, outL, outR, frames, rate);
    // Silence is flagged only when no bus rendered successfully, even if the buses that did render
    // were quiet.
    if (!any) *flags |= render::outputIsSilence;
    return status::ok;
}

}  // namespace audio
