/*
 * Mutes and unmutes one stream with a linear gain ramp, split between a main thread that makes
 * requests and a render thread that applies them. Requests set the atomic shouldBeMuted_ flag and
 * record the request time. On each render cycle PVAudioMuteProcessAudio reads that flag, ramps or
 * zeroes the buffer, and publishes isSilent_ once a ramp ends. Completions wait in one vector per
 * direction while a main-queue check polls isSilent_. complete() then hands them null, a timeout
 * error or, when an opposite request arrives first, an interruption error.
 */
#include "pavirel/ports/PVAudioMute.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pavirel/util/PVAudioBufferList.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dsp/Vector.h"

namespace {
// Frame capacity of the float work buffer; each render call is clamped to it because floatBuffer_
// cannot hold more.
constexpr uint32_t kWorkFrames = 4096;

// Maps a code to its message; any code other than 2, 4 and 16, such as the 32 sent for an
// interrupted unmute, takes the last text.
fnd::Error muteError(int code) {
    const char* text = code == 2    ? "Mute timeout."
                       : code == 4  ? "Unmute timeout."
                       : code == 16 ? "Muting interrupted."
                                    : "Umuting interrupted.";
    return fnd::Error(PVAudioMute::kErrorDomain, code, text);
}
}  // namespace

PVAudioMute::PVAudioMute(bool initialMute, const audio::StreamFormat& audioFormat, double fadeDuration,
                         std::string name)
    : shouldBeMuted_(initialMute),
      fadeDuration_(fadeDuration),
      format_(audioFormat),
      sampleRate_(audioFormat.sampleRate),
      converter_(std::make_unique<PVFloatConverter>(audioFormat)),
      name_(std::move(name)) {
    // Allocated once here so the render path never allocates; sized for kWorkFrames frames in the
    // converter's float layout.
    floatBuffer_ = PVAudioBufferListCreate(converter_->floatingPointAudioDescription(), kWorkFrames);
}

PVAudioMute::~PVAudioMute() {
    // Drops any queued check; completions still waiting in the vectors are destroyed without being
    // called.
    muteCheck_.cancel();
    unmuteCheck_.cancel();
    PVAudioBufferListRelease(floatBuffer_);
}

void PVAudioMute::setShouldBeMuted(bool muted) {
    // Repeating the current state keeps the older request time, so a timeout keeps counting from
    // the first change.
    if (shouldBeMuted_.load() == muted) return;
    shouldBeMuted_.store(muted);
    (muted ? muteDate_ : unmuteDate_) = dispatch::Clock::now();
}

void PVAudioMute::setAudioFormat(const audio::StreamFormat& format) {
    format_ = format;
    sampleRate_.store(format.sampleRate);
    converter_->setSourceFormat(format);
}

void PVAudioMute::muteWithCompletion(Completion completion) {
    setShouldBeMuted(true);
    // A mute that overtakes a pending unmute fails those unmute completions with code 32 before
    // this request is judged.
    if (unmutingInProgress_) {
        const fnd::Error e = muteError(32);
        complete(false, &e);
    }
    // isSilent_ is the render thread's published state, so a stream that is already silent
    // completes at once and schedules nothing.
    if (isSilent_.load()) {
        if (completion) completion(nullptr);
        return;
    }
    if (!completion) return;
    {
        std::lock_guard lock(callbacksMutex_);
        muteCallbacks_.push_back(std::move(completion));
    }
    // Only one check chain runs per direction, and later callers just join the vector; the first
    // check comes 1% past one fade, e.g. 0.0505 s for a 0.05 s fade.
    if (!mutingInProgress_) {
        mutingInProgress_ = true;
        scheduleCheck(true, 1.01 * fadeDuration());
    }
}

void PVAudioMute::unmuteWithCompletion(Completion completion) {
    setShouldBeMuted(false);
    if (mutingInProgress_) {
        const fnd::Error e = muteError(16);
        complete(true, &e);
    }
    if (!isSilent_.load()) {
        if (completion) completion(nullptr);
        return;
    }
    if (!completion) return;
    {
        std::lock_guard lock(callbacksMutex_);
        unmuteCallbacks_.push_back(std::move(completion));
    }
    if (!unmutingInProgress_) {
        unmutingInProgress_ = true;
        scheduleCheck(false, 1.01 * fadeDuration());
    }
}

void PVAudioMute::scheduleCheck(bool muting, double delay) {
    // The check holds only a weak reference, so a released mute is not kept alive; weak_from_this
    // is empty unless a shared_ptr owns the object, and then no check ever runs.
    std::weak_ptr<PVAudioMute> weak = weak_from_this();
    auto handle = dispatch::Queue::main().after(delay, [weak, muting] {
        if (auto self = weak.lock()) self->check(muting);
    });
    (muting ? muteCheck_ : unmuteCheck_) = handle;
}

// Succeeds as soon as isSilent_ matches the direction. Otherwise it rechecks every tenth of a fade
// until two fades have passed since the request time, then reports a timeout. With a 0.05 s fade,
// checks run at 0.0505 s, 0.0555 s and so on, and the timeout comes at about 0.1005 s.
void PVAudioMute::check(bool muting) {
    const bool reached = muting ? isSilent_.load() : !isSilent_.load();
    if (reached) {
        complete(muting, nullptr);
        return;
    }
    const double since = dispatch::Clock::now() - (muting ? muteDate_ : unmuteDate_);
    if (since < 2 * fadeDuration()) {
        scheduleCheck(muting, 0.1 * fadeDuration());
        return;
    }
    const fnd::Error e = muteError(muting ? 2 : 4);
    complete(muting, &e);
}

// Cancels this direction's queued check, then empties its vector and clears its in-progress flag
// under the lock. Callbacks run after the lock is released, so one may issue a new request, which
// locks callbacksMutex_ again.
void PVAudioMute::complete(bool muting, const fnd::Error* error) {
    (muting ? muteCheck_ : unmuteCheck_).cancel();
    std::vector<Completion> waiting;
    {
        std::lock_guard lock(callbacksMutex_);
        (muting ? mutingInProgress_ : unmutingInProgress_) = false;
        waiting.swap(muting ? muteCallbacks_ : unmuteCallbacks_);
    }
    for (auto& c : waiting) c(error);
}

std::string PVAudioMute::description() const {
    return std::string("PVAudioMute isSilent: ") + (isSilent() ? "YES" : "NO") +
           "; shouldBeMuted: " + (shouldBeMuted() ? "YES" : "NO");
}

// When the request and isSilent_ agree, a silent stream is zeroed and a sounding one passes
// untouched. Otherwise a ramp runs through the float work buffer, and isSilent_ changes only after
// the ramp ends, which is what check() waits for.
void PVAudioMuteProcessAudio(audio::BufferList* list, uint32_t frames, PVAudioMute* mute) {
    const bool target = mute->shouldBeMuted_.load(std::memory_order_relaxed);
    if (list) {
        frames = std::min(frames, kWorkFrames);
        if (target == mute->isSilent_.load(std::memory_order_relaxed)) {
            if (target) {
                // Zeroes at most frames × bytesPerFrame bytes per buffer, capped by each buffer's
                // own size.
                const size_t bytes = size_t(frames) * mute->format_.bytesPerFrame;
                for (uint32_t i = 0; i < list->count; ++i)
                    if (list->buffers[i].data)
                        std::memset(list->buffers[i].data, 0, std::min<size_t>(bytes, list->buffers[i].byteSize));
            }
        } else {
            // A ramp starts from position 0 the first time the request differs from isSilent_;
            // rampPosition_ then grows toward 1.
            if (!mute->onRamp_) {
                mute->rampPosition_ = 0;
                mute->onRamp_ = true;
            }
            const double p = mute->rampPosition_;
            // Gain change per frame, 1/2205 for a 0.05 s fade at 44,100 Hz. remaining is computed
            // in single precision and truncated, so the tests see 4 × 512 + 156 = 2204 ramp
            // frames.
            const float step = float(1.0 / (mute->fadeDuration_.load(std::memory_order_relaxed) *
                                            mute->sampleRate_.load(std::memory_order_relaxed)));
            const float remaining = float(1.0 - p) / step;
            const uint32_t remainingFrames = remaining > 0 ? uint32_t(remaining) : 0;
            const uint32_t r = std::min(frames, remainingFrames);
            mute->rampPosition_ = p + double(step) * r;
            audio::BufferList* work = mute->floatBuffer_;
            if (work && PVFloatConverterToFloatBufferList(mute->converter_.get(), list, work, frames)) {
                // Muting runs the gain down from 1 − p and unmuting runs it up from p, one step
                // per frame.
                const float start = target ? float(1.0 - p) : float(p);
                const float delta = target ? -step : step;
                auto ch = [&](uint32_t k) { return static_cast<float*>(work->buffers[k].data); };
                // Every channel starts from the same gain, so the channels stay in step.
                if (work->count == 2) {
                    float g = start;
                    dsp::rampMultiply2(ch(0), ch(1), &g, delta, ch(0), ch(1), int(r));
                } else {
                    for (uint32_t k = 0; k < work->count; ++k) {
                        float g = start;
                        dsp::rampMultiply(ch(k), &g, delta, ch(k), int(r));
                    }
                }
                // When a mute ramp ends inside this buffer, the frames after it are cleared; an
                // unmute leaves them at full level.
                if (target && r < frames)
                    for (uint32_t k = 0; k < work->count; ++k) dsp::clear(ch(k) + r, int(frames - r));
                PVFloatConverterFromFloatBufferList(mute->converter_.get(), work, list, frames);
            }
            if (frames >= remainingFrames) mute->onRamp_ = false;
        }
    }
    // Also runs for a null list: with no ramp in progress, the request is taken as reached without
    // touching audio; during a ramp isSilent_ keeps the old state.
    if (!mute->onRamp_) mute->isSilent_.store(target, std::memory_order_relaxed);
}

// Records no request time and touches no completions, so a pending check still measures its
// timeout from the last main-thread request.
void PVAudioMuteSetMutedFlag(PVAudioMute* mute, bool muted) { mute->shouldBeMuted_.store(muted); }

bool PVAudioMuteIsSilent(const PVAudioMute* mute) { return mute->isSilent(); }
