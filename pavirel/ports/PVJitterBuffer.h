#pragma once
// PVJitterBuffer — keeps a receiving mixer's output smooth when the audio it pulls from
// other apps arrives in bursts. It holds no audio: the owner gives it a peek callback
// (frames it could deliver now) and a render callback, and for every render slice the
// jitter buffer decides to play normally, to play silence while the reserve (frames
// beyond the slice) builds up to a target, or to drop surplus frames with a short
// cross-fade. The target is the minimum length plus how far the reserve dipped below it
// in the last four minutes, capped at the maximum. Ten underruns within a second
// re-buffer; a gap of more than 0.5 s without audio restarts every statistic.
//
// Object methods run on the main thread; the PVJitterBuffer* functions on the owner's
// render thread only, never locking or allocating. reset() may race a slice: it takes
// effect at the next one. Times are host ticks of the dispatch clock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "pavirel/util/PVFloatConverter.h"
#include "platform/audio/Types.h"

// render(source, frames, list or null (consume and discard), play silence, user info)
using PVJitterBufferRenderCallback = void (*)(void* source, uint32_t frames, audio::BufferList* list, bool silence,
                                              void* userInfo);
// peek(out time stamp, user info) -> frames the owner can deliver now
using PVJitterBufferPeekCallback = uint32_t (*)(audio::TimeStamp* timeStamp, void* userInfo);

class PVJitterBuffer {
public:
    static constexpr uint32_t kNotDecided = 2147483646;
    static constexpr uint32_t kPlaySilence = 2147483647;
    static constexpr int kHistorySeconds = 240;
    static constexpr int kUnderrunRecord = 10;
    static constexpr uint32_t kMaxFade = 512;
    static constexpr int kMaxSkippedSources = 30;

    PVJitterBuffer(const audio::StreamFormat& clientFormat, PVJitterBufferRenderCallback render,
                   PVJitterBufferPeekCallback peek, void* userInfo);
    ~PVJitterBuffer();

    // Linear PCM only (fatal otherwise); a byte-identical format changes nothing.
    void setClientFormat(const audio::StreamFormat& format);
    const audio::StreamFormat& clientFormat() const { return format_; }
    uint32_t minimumBufferLength() const { return minimum_.load(); }
    void setMinimumBufferLength(uint32_t frames) { minimum_.store(frames); }
    uint32_t maximumBufferLength() const { return maximum_.load(); }
    void setMaximumBufferLength(uint32_t frames) { maximum_.store(frames); }
    // The next slice restarts every statistic.
    void reset();

    friend void PVJitterBufferDequeueSingleSource(PVJitterBuffer*, void*, audio::BufferList*, uint32_t,
                                                  audio::TimeStamp*);
    friend void PVJitterBufferEndTimeSlice(PVJitterBuffer*);
    friend uint32_t PVJitterBufferTargetLength(PVJitterBuffer*);

private:
    void restart();
    uint32_t decide(uint32_t frames);
    void drop(void* source, audio::BufferList* list, uint32_t frames, uint32_t d, audio::TimeStamp* out);

    audio::StreamFormat format_;
    PVJitterBufferRenderCallback render_;
    PVJitterBufferPeekCallback peek_;
    void* userInfo_;
    std::atomic<uint32_t> minimum_{256};
    std::atomic<uint32_t> maximum_{1536};
    std::unique_ptr<PVFloatConverter> converter_;

    std::array<float, kHistorySeconds> history_;
    int historyHead_ = 0;
    uint64_t lastSecondStart_ = 0;
    int32_t lastSecondRecord_ = 2147483647;
    int32_t lowWaterMark_ = 2147483647;
    bool filledBuffer_ = false;
    uint64_t transmissionStart_ = 0;
    std::atomic<uint64_t> lastTransmission_{0};
    std::vector<float> scratch_;  // 2 x channels x 512
    uint32_t scratchChannels_ = 0;
    std::array<uint64_t, kUnderrunRecord> underruns_{};
    int underrunHead_ = 0;
    int32_t lastUnderrunLevel_ = 0;
    uint64_t firstSeenOverrun_ = 0;
    std::atomic<uint32_t> sliceDecision_{kNotDecided};
    audio::TimeStamp sliceTimeStamp_{};
    std::array<void*, kMaxSkippedSources> skipped_{};
};

// One mixed stream: the single-source form with no source, then the end of the slice.
void PVJitterBufferDequeue(PVJitterBuffer* jb, audio::BufferList* list, uint32_t frames, audio::TimeStamp* out);
// Decides the slice on its first call and applies the decision to this source.
void PVJitterBufferDequeueSingleSource(PVJitterBuffer* jb, void* source, audio::BufferList* list, uint32_t frames,
                                       audio::TimeStamp* out);
void PVJitterBufferEndTimeSlice(PVJitterBuffer* jb);
uint32_t PVJitterBufferTargetLength(PVJitterBuffer* jb);
