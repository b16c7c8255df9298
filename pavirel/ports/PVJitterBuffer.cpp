/*
 * Decides, once per render slice, whether the owner plays normally, plays silence, or drops
 * surplus frames, based on the frame count the peek callback reports, and then carries that out
 * through the render callback. decide() keeps running statistics that set the target reserve: a
 * per-second low-water history over kHistorySeconds, a ring of recent underrun times and an
 * overrun timer. PVJitterBufferDequeueSingleSource caches the decision in sliceDecision_ so every
 * source in the slice gets the same one, and drop() cross-fades around the dropped frames.
 * PVJitterBufferEndTimeSlice must follow each slice to clear the decision, the slice time stamp
 * and the list of sources already dropped.
 */
#include "pavirel/ports/PVJitterBuffer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/dsp/Vector.h"

PVJitterBuffer::PVJitterBuffer(const audio::StreamFormat& clientFormat, PVJitterBufferRenderCallback render,
                               PVJitterBufferPeekCallback peek, void* userInfo)
    : render_(render), peek_(peek), userInfo_(userInfo) {
    // Infinity marks a history second with no record yet, so dsp::minimum over the ring only gives
    // a finite value once some second has been filled.
    history_.fill(std::numeric_limits<float>::infinity());
    format_.formatID = 0;
    setClientFormat(clientFormat);
}

PVJitterBuffer::~PVJitterBuffer() = default;

void PVJitterBuffer::setClientFormat(const audio::StreamFormat& format) {
    PVAssertCondition(format.formatID == audio::StreamFormat::linearPCM, "Only linear PCM audio format supported",
                      "PVJitterBuffer", __LINE__);
    // Because converter_ must also exist, the first call (from the constructor) always builds one;
    // after that, a byte-for-byte equal format keeps the statistics and the scratch memory.
    if (converter_ && std::memcmp(&format, &format_, sizeof format) == 0) return;
    // A new format makes the next slice restart every statistic.
    reset();
    converter_.reset();
    format_ = format;
    converter_ = std::make_unique<PVFloatConverter>(format);
    const uint32_t channels = converter_->floatingPointAudioDescription().channelsPerFrame;
    // Scratch holds two blocks of kMaxFade floats per channel, one for the fade-out half and one
    // for the fade-in half, and is reallocated only when the channel count changes.
    if (channels != scratchChannels_) {
        scratchChannels_ = channels;
        scratch_.assign(size_t(2) * channels * kMaxFade, 0.0f);
    }
}

// Only atomic stores, so the main thread may call this during a slice: a zero lastTransmission_
// makes the next decide() restart, and kNotDecided makes the next dequeue decide afresh.
void PVJitterBuffer::reset() {
    lastTransmission_.store(0);
    sliceDecision_.store(kNotDecided);
}

// Runs on the render thread from decide(); clearing filledBuffer_ means the reserve must reach the
// target again before audio plays.
void PVJitterBuffer::restart() {
    filledBuffer_ = false;
    history_.fill(std::numeric_limits<float>::infinity());
    historyHead_ = 0;
    underruns_.fill(0);
    lastSecondStart_ = 0;
    underrunHead_ = 0;
    lastUnderrunLevel_ = 0;
    firstSeenOverrun_ = 0;
    transmissionStart_ = 0;
    // INT32_MAX means no level has been recorded, so the target falls back to the minimum until a
    // settled slice records one.
    lastSecondRecord_ = 2147483647;
    lowWaterMark_ = 2147483647;
}

uint32_t PVJitterBufferTargetLength(PVJitterBuffer* jb) {
    const int64_t min = jb->minimum_.load(), max = jb->maximum_.load();
    // Each frame the reserve dipped below the minimum adds one frame above the minimum. Minimum
    // 256 and low-water -100 give 256 + 356 = 612; a low-water of 100 gives 412; with no record
    // the target is the minimum. The result is capped at the maximum and clamped to 0..UINT32_MAX.
    int64_t target = jb->lowWaterMark_ < min ? min + (min - jb->lowWaterMark_) : min;
    return uint32_t(std::clamp<int64_t>(std::min(target, max), 0, 0xFFFFFFFF));
}

// Returns 0 to play normally, kPlaySilence, or the number of frames to drop; both marker values
// lie far above any drop count the code can produce.
uint32_t PVJitterBuffer::decide(uint32_t frames) {
    sliceTimeStamp_ = {};
    const uint32_t available = peek_(&sliceTimeStamp_, userInfo_);
    const uint64_t now = PVCurrentTimeInHostTicks();
    const uint64_t last = lastTransmission_.load();
    const uint64_t halfSecond = PVHostTicksFromSeconds(0.5);
    // The first slice, or a gap of more than half a second since audio was last seen, starts
    // everything over.
    if (last == 0 || now - last > halfSecond) restart();
    if (available > 0) {
        if (transmissionStart_ == 0) transmissionStart_ = now;
        uint64_t expected = last;
        // If reset() stored 0 between the load and here, the exchange fails, so the 0 survives and
        // the next slice restarts.
        lastTransmission_.compare_exchange_strong(expected, now);  // a concurrent reset wins
    }
    const uint64_t settle = PVHostTicksFromSeconds(0.2);
    // Levels are recorded only from 0.2 s after audio first arrived, so the start-up fill does not
    // count as a dip.
    const bool settled = transmissionStart_ != 0 && now - transmissionStart_ >= settle;
    if (settled) {
        int32_t level = int32_t(int64_t(available) - int64_t(frames));
        // Back-to-back underruns accumulate: two slices each one frame short record -1 and then
        // -2, so ten in a row record -10.
        if (level < 0) level += std::min(lastUnderrunLevel_, 0);
        lastUnderrunLevel_ = level;
        lowWaterMark_ = std::min(lowWaterMark_, level);
        lastSecondRecord_ = std::min(lastSecondRecord_, level);
        if (lastSecondStart_ == 0) {
            lastSecondStart_ = now;
        } else if (now - lastSecondStart_ > PVHostTicksFromSeconds(1.0)) {
            const float leaving = history_[size_t(historyHead_)];
            history_[size_t(historyHead_)] = float(lastSecondRecord_);
            historyHead_ = (historyHead_ + 1) % kHistorySeconds;
            // The low-water mark can only rise when the second that set it ages out; it is then
            // recomputed from the ring, also counting the current level.
            if (std::isfinite(leaving) && int32_t(leaving) == lowWaterMark_) {
                const float m = dsp::minimum(history_.data(), kHistorySeconds);
                lowWaterMark_ = std::isfinite(m) ? std::min(int32_t(m), level) : level;
            }
            lastSecondRecord_ = level;
            lastSecondStart_ = now;
        }
    }
    const int64_t target = PVJitterBufferTargetLength(this);
    const int64_t reserve = int64_t(available) - int64_t(frames);
    // Until the buffer has filled once (and again after each restart or rebuffer), silence plays
    // while the reserve is below the target; reaching the target starts playback, and later,
    // smaller reserves still play.
    if (!filledBuffer_) {
        if (reserve < target) return kPlaySilence;
        filledBuffer_ = true;
    }
    // An underrun still plays normally but is logged; when all ten logged times fall within the
    // last second, the log is cleared and the buffer must fill again.
    if (frames > 0 && reserve < 0) {
        underruns_[size_t(underrunHead_)] = now;
        underrunHead_ = (underrunHead_ + 1) % kUnderrunRecord;
        const uint64_t second = PVHostTicksFromSeconds(1.0);
        int recent = 0;
        for (uint64_t t : underruns_)
            if (t != 0 && t + second > now) ++recent;
        if (recent == kUnderrunRecord) {
            underruns_.fill(0);
            filledBuffer_ = false;
            return kPlaySilence;
        }
        return 0;
    }
    const int64_t max = maximum_.load();
    // The 16 frames are slack: the reserve counts as excess only above max + 16 or above target +
    // 272. With target 256 and max 1536, a reserve of 600 is excess and 500 is not.
    const int64_t x = reserve - 16;
    if (!(x > max || x > target + 256)) {
        firstSeenOverrun_ = 0;
        return 0;
    }
    const bool waitedLongEnough = firstSeenOverrun_ != 0 && now - firstSeenOverrun_ >= PVHostTicksFromSeconds(2.5);
    // Excess above the maximum, excess that has lasted 2.5 s, or excess before the levels settle
    // drops at once; any other excess only starts the timer.
    if (x > max || waitedLongEnough || transmissionStart_ == 0 || !settled) {
        firstSeenOverrun_ = 0;
        // Drops half the excess over the target, at most 256 frames, or enough to get down to the
        // maximum when that is more. Reserve 1600, target 256, max 1536: half is 672, capped to
        // 256, and 1600 - 256 = 1344 is within the maximum, so 256 frames drop. Reserve 600 drops
        // 172.
        uint32_t half = uint32_t(std::max(0.0f, float(reserve - target) * 0.5f));
        half = std::min<uint32_t>(half, 256);
        const int64_t d = reserve - int64_t(half) > max ? reserve - max : int64_t(half);
        return uint32_t(std::max<int64_t>(d, 0));
    }
    if (firstSeenOverrun_ == 0) firstSeenOverrun_ = now;
    return 0;
}

// Consumes frames + d frames from the source but writes only frames into list. It renders fade
// frames, discards d - fade, renders the next fade frames, cross-fades the two into the first fade
// frames, and renders the rest straight after the seam.
void PVJitterBuffer::drop(void* source, audio::BufferList* list, uint32_t frames, uint32_t d,
                          audio::TimeStamp* out) {
    // A drop larger than kMaxFade still fades over only 512 frames; the excess is discarded
    // unheard.
    const uint32_t fade = std::min({frames, kMaxFade, d});
    const uint32_t bpf = format_.bytesPerFrame;
    const uint32_t channels = scratchChannels_;
    float* first[audio::BufferList::maxBuffers];
    float* second[audio::BufferList::maxBuffers];
    for (uint32_t c = 0; c < channels && c < audio::BufferList::maxBuffers; ++c) {
        // Channel c's fade-out samples start at c * kMaxFade and its fade-in samples at (channels
        // + c) * kMaxFade.
        first[c] = scratch_.data() + size_t(c) * kMaxFade;
        second[c] = scratch_.data() + size_t(channels + c) * kMaxFade;
    }
    // A copy of the list with each buffer shortened to fade frames, reused for both halves of the
    // cross-fade.
    audio::BufferList head = *list;
    for (uint32_t i = 0; i < head.count; ++i) head.buffers[i].byteSize = fade * bpf;
    render_(source, fade, &head, false, userInfo_);
    if (!PVFloatConverterToFloat(converter_.get(), &head, first, fade)) return;
    // A null list tells the owner to consume and discard the frames between the two halves.
    if (d > fade) render_(source, d - fade, nullptr, false, userInfo_);
    // The gain falls by 1/fade per frame, so the fade-out and fade-in gains sum to one at every
    // frame and equal signals keep their level.
    const float down = fade ? -1.0f / float(fade) : 0.0f;
    if (channels == 2) {
        float g = 1.0f;
        dsp::rampMultiply2(first[0], first[1], &g, down, first[0], first[1], int(fade));
    } else {
        for (uint32_t c = 0; c < channels; ++c) {
            float g = 1.0f;
            dsp::rampMultiply(first[c], &g, down, first[c], int(fade));
        }
    }
    // Overwrites the same buffers; the first half is already saved as floats in first.
    render_(source, fade, &head, false, userInfo_);
    if (fade > 0) {
        if (!PVFloatConverterToFloat(converter_.get(), &head, second, fade)) return;
        for (uint32_t c = 0; c < channels; ++c) {
            float g = 0.0f;
            dsp::rampMultiply(second[c], &g, -down, second[c], int(fade));
            dsp::add(first[c], second[c], first[c], int(fade));
        }
    }
    // The mixed seam goes back into the first fade frames of the caller's buffers.
    if (!PVFloatConverterFromFloat(converter_.get(), first, &head, fade)) return;
    if (fade < frames) {
        audio::BufferList rest = *list;
        for (uint32_t i = 0; i < rest.count; ++i) {
            // The rest starts fade frames into each buffer; byteSize is reduced but never taken
            // below zero.
            rest.buffers[i].data = static_cast<uint8_t*>(rest.buffers[i].data) + size_t(fade) * bpf;
            rest.buffers[i].byteSize = list->buffers[i].byteSize - std::min(list->buffers[i].byteSize, fade * bpf);
        }
        render_(source, frames - fade, &rest, false, userInfo_);
    }
    if (out) {
        *out = sliceTimeStamp_;
        // The reported time is that of the audio actually played, d frames past the peeked stamp:
        // 1000 + 256 for a 256-frame drop.
        out->sampleTime += d;
        if (format_.sampleRate > 0) out->hostTime += PVHostTicksFromSeconds(double(d) / format_.sampleRate);
    }
    // The source goes into the first free slot of skipped_, so its later calls in this slice play
    // normally instead of dropping again.
    if (source)
        for (auto& slot : skipped_)
            if (!slot) {
                slot = source;
                break;
            }
}

void PVJitterBufferDequeueSingleSource(PVJitterBuffer* jb, void* source, audio::BufferList* list, uint32_t frames,
                                       audio::TimeStamp* out) {
    // The first call of a slice decides for every source; the skipped_ check applies only to later
    // calls, because the list is empty at the start of a slice.
    uint32_t decision = jb->sliceDecision_.load();
    if (decision == PVJitterBuffer::kNotDecided) {
        decision = jb->decide(frames);
        jb->sliceDecision_.store(decision);
    } else if (source && std::find(jb->skipped_.begin(), jb->skipped_.end(), source) != jb->skipped_.end()) {
        if (out) *out = jb->sliceTimeStamp_;
        jb->render_(source, frames, list, false, jb->userInfo_);
        return;
    }
    // Without a list there is nothing to cross-fade, so a drop decision then just consumes frames
    // like a normal slice.
    if (decision == 0 || decision == PVJitterBuffer::kPlaySilence || !list) {
        if (out) *out = jb->sliceTimeStamp_;
        jb->render_(source, frames, list, decision == PVJitterBuffer::kPlaySilence, jb->userInfo_);
        return;
    }
    jb->drop(source, list, frames, decision, out);
}

// Must run after every slice; otherwise the next slice reuses a stale decision and skips the
// sources that dropped earlier.
void PVJitterBufferEndTimeSlice(PVJitterBuffer* jb) {
    jb->sliceDecision_.store(PVJitterBuffer::kNotDecided);
    jb->sliceTimeStamp_ = {};
    jb->skipped_.fill(nullptr);
}

// With no source, nothing is recorded in skipped_, and the slice ends straight away.
void PVJitterBufferDequeue(PVJitterBuffer* jb, audio::BufferList* list, uint32_t frames, audio::TimeStamp* out) {
    PVJitterBufferDequeueSingleSource(jb, nullptr, list, frames, out);
    PVJitterBufferEndTimeSlice(jb);
}
