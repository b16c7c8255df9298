/*
 * Holds the shared engine state and turns it into one output block per producer call. render()
 * ramps or scrubs the rate, reads a window from the cache around the play position, applies the
 * audio mode, and runs the vocoder into the block. Only after that does it advance the position
 * and mix the synth. The main thread writes the same atomics. Rate and position are written back
 * with compare-exchange, so a main-thread seek or rate set during a block stands. Exports flip
 * exportRunning inside AudioOutput::exclusive, so no render is in progress at the switch.
 */
#include "engine/EngineState.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/AudioFileCache.h"
#include "engine/AudioOutput.h"
#include "engine/SimpleSynth.h"
#include "engine/StereoLockedVocoder.h"

namespace {

// Interleaved sample counts: frames × kChannels.
constexpr int32_t kWindowSamples = EngineState::kWindowFrames * EngineState::kChannels;
constexpr int32_t kBlockSamples = EngineState::kBlockFrames * EngineState::kChannels;
constexpr float kMinusThreeDecibels = 0.70794576f;
// Lowest level handed to the synth, so a silent window still gives an audible tone.
constexpr float kMinimumToneLevel = 0.02f;

// A rate or shift that is not a number behaves as 0 (a NaN would otherwise turn into an
// undefined position).
float finiteOrZero(float v) { return std::isfinite(v) ? v : 0.0f; }

// Scrub smoothing per block: each block covers about 20.7 % of the distance to the target.
float scrubCoefficient() {
    static const float k = std::exp(-1024.0f / 4410.0f);
    return k;
}

}  // namespace

EngineState& EngineState::shared() {
    // Reached by the output's device and refill threads and by exports on worker threads, which
    // may still run while the process exits: never destroyed. The app stops the output before
    // main returns.
    static auto* state = new EngineState;
    return *state;
}

EngineState::~EngineState() {
    if (output) output->stop();
}

// workBuffer holds the whole read window; exportBuffer holds one output block.
void EngineState::sizeBuffers() {
    workBuffer.assign(kWindowSamples, 0.0f);
    exportBuffer.assign(kBlockSamples, 0.0f);
}

// Positions count 256 units per frame, as positionFromFrames shows, capped at kMaxPosition; with
// no cache the end is 0.
int64_t EngineState::songEnd() const {
    if (!cache) return 0;
    return std::min<int64_t>(int64_t(cache->songFrames()) * 256, kMaxPosition);
}

// Saturates instead of overflowing: 9.2e18 lies just below the int64 limit, and NaN maps to 0. For
// example, 1.5 frames gives 384.
int64_t EngineState::positionFromFrames(double frames) {
    const double units = frames * 256.0;
    if (std::isnan(units)) return 0;
    if (units >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (units <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return int64_t(units);
}

// Works in place on the whole read window and assumes two interleaved channels; any mode not
// listed, such as Stereo, leaves the buffer untouched.
void applyAudioMode(float* buffer, AudioMode mode) {
    const int32_t frames = EngineState::kWindowFrames;
    switch (mode) {
        case AudioMode::MonoLeft:
            for (int32_t i = 0; i < frames; ++i) buffer[2 * i + 1] = buffer[2 * i];
            break;
        case AudioMode::MonoRight:
            for (int32_t i = 0; i < frames; ++i) buffer[2 * i] = buffer[2 * i + 1];
            break;
        case AudioMode::LeftMinusRight:
            for (int32_t i = 0; i < frames; ++i) {
                float d = buffer[2 * i] - buffer[2 * i + 1];
                buffer[2 * i] = d;
                buffer[2 * i + 1] = d;
            }
            break;
        case AudioMode::Mono:
            for (int32_t i = 0; i < frames; ++i) {
                float m = (buffer[2 * i] + buffer[2 * i + 1]) * 0.5f;
                buffer[2 * i] = m;
                buffer[2 * i + 1] = m;
            }
            break;
        default:
            break;
    }
}

float EngineState::updateEngineRate() {
    float current = rate.load();
    float r = finiteOrZero(current);
    if (scrubbing.load()) {
        const double k = scrubCoefficient();
        const int64_t pos = playPos.load();
        // The rate is chosen so this block moves about 20.7 % of the way to scrubTarget. For
        // example, from 0 toward 10240 frames the step is about 2122 frames, which gives r ≈ 2.07.
        const int64_t next = int64_t(std::trunc(k * double(pos) + (1.0 - k) * double(scrubTarget.load())));
        r = float(double(next - pos) / 256.0 / 1024.0);
    } else {
        const PlayState state = playState.load();
        const float s = finiteOrZero(speed.load());
        float target = 0.0f;
        // Each block steps the rate by c/44100: 3072 gives about 0.07, so playing at speed 1 from
        // rest takes 15 blocks; 5120 gives about 0.116 toward ±12 while winding.
        double c = 3072.0;
        if (state == PlayState::Rewind) {
            target = -12.0f;
            c = 5120.0;
        } else if (state == PlayState::FastForward) {
            target = 12.0f;
            c = 5120.0;
        } else if (state == PlayState::Play && s != 0.0f) {
            target = s;
        } else if (state == PlayState::Stop || state == PlayState::Play || s == 0.0f) {
            // Stopping slows by about 0.023 per block once |r| is under 2, easing the last part of
            // the stop.
            c = std::fabs(r) < 2.0f ? 1024.0 : 3072.0;
        }
        const float step = float(c / 44100.0);
        // Steps toward the target without passing it.
        if (target <= r)
            r = std::max(target, r - step);
        else
            r = std::min(target, r + step);
    }
    r = std::clamp(r, -kMaxRate, kMaxRate);
    // A rate the main thread set during this block wins over the ramp's step.
    if (!rate.compare_exchange_strong(current, r)) return rate.load();
    return r;
}

void EngineState::advanceEnginePosition() {
    // Without a song the position is the loader's: it puts it at the start when it resets
    // and restores the song's own while the song is not yet published. A block that wrote
    // here could land after that restore and send the song back to the start.
    if (!songLoaded.load()) return;
    const int64_t old = playPos.load();
    const float r = finiteOrZero(rate.load());
    const PlayState state = playState.load();
    const float s = finiteOrZero(speed.load());
    const bool scrub = scrubbing.load();
    const bool noteHeld = maskNote.load() != 0;
    // Truncation rounds toward zero for both directions.
    int64_t next = int64_t(std::trunc(double(old) + double(r) * double(kBlockAdvance)));

    if (loopEnabled.load() && !scrub && state == PlayState::Play) {
        const int64_t in = loopIn.load();
        const int64_t out = loopOut.load();
        const int64_t lo = std::min(old, next);
        const int64_t hi = std::max(old, next);
        const bool overlaps = hi >= in && lo <= out;
        // Example with loop 1000–2000, old 1900, next 2100 and s > 0: next wraps to 1000 + 100 %
        // 1000 = 1100. If the loop is empty or the direction disagrees, the position is clamped
        // instead. The rate snaps to the speed so the ramp does not restart.
        if (in <= out && overlaps && (next < in || next > out)) {
            const int64_t length = out - in;
            if (length != 0 && next > out && s > 0)
                next = in + (next - out) % length;
            else if (length != 0 && next < in && s < 0)
                next = out - (in - next) % length;
            else
                next = std::clamp(next, in, out);
            rate.store(s);
        }
    }

    bool ended = false;
    if (next < 0) {
        next = 0;
        rate.store(0.0f);
        // At the start, the transport keeps its state while scrubbing, holding a note, rewinding
        // or playing forward; in any other case it ends.
        const bool keeps =
            scrub || noteHeld || state == PlayState::Rewind || (state == PlayState::Play && s >= 0);
        ended = !keeps;
    } else {
        const int64_t end = songEnd();
        if (next > end) {
            next = end;
            rate.store(0.0f);
            const bool keeps =
                scrub || noteHeld || state == PlayState::FastForward || (state == PlayState::Play && s <= 0);
            ended = !keeps;
        }
    }

    // A seek stored by the main thread during this block stands.
    int64_t expected = old;
    playPos.compare_exchange_strong(expected, next);

    if (ended) {
        PlayState seen = state;
        // Only stop the transport the block was rendered for; a new command stands too.
        if (playState.compare_exchange_strong(seen, PlayState::Stop)) {
            AudioEngineEventCallback hook = eventCallback.load();
            if (hook) hook(eventContext.load(), kEventSongEnd);
        }
    }
}

void EngineState::render(float* out) {
    if (exportRunning.load()) {
        std::memset(out, 0, sizeof(float) * kBlockSamples);
        return;
    }
    float r = finiteOrZero(updateEngineRate());
    float* work = workBuffer.data();
    const int32_t note = maskNote.load();
    const PlayState state = playState.load();
    // A held note renders even without a song; otherwise a loaded song renders unless it is
    // stopped with no scrub and a zero rate.
    const bool fromSong = note != 0 || (songLoaded.load() && (state != PlayState::Stop || scrubbing.load() || r != 0.0f));

    const float cents = finiteOrZero(pitchShiftCents.load());
    if (fromSong) {
        idleBlocks.store(0);
        blockRendered.store(true);
        const float ratio = std::pow(2.0f, cents / 1200.0f);
        // The window is centred on the position. At 0 cents it is 4096 frames, so reading starts
        // 2048 frames back; at +1200 cents the ratio is 2 and reading starts 4096 frames back.
        const int32_t window = int32_t(4096.0f * ratio);
        const double center = double(playPos.load()) / 256.0;
        const double start = std::trunc(center - double(window / 2));
        // Clamped into int32 range before the cast, so far positions still convert.
        const int32_t startFrame = int32_t(std::clamp(start, -2147483648.0, 2147483647.0));
        if (cache)
            cache->read(work, startFrame, kWindowFrames, r < 0.0f, ratio);
        else
            std::memset(work, 0, sizeof(float) * kWindowSamples);
        applyAudioMode(work, audioMode.load());
        if (state == PlayState::Rewind || state == PlayState::FastForward)
            for (int32_t i = 0; i < kWindowSamples; ++i) work[i] *= 0.5f;
    } else {
        std::memset(work, 0, sizeof(float) * kWindowSamples);
        int32_t idle = idleBlocks.load();
        // Counts idle blocks without overflowing.
        if (idle < INT32_MAX) idleBlocks.store(idle + 1);
        blockRendered.store(false);
    }

    // Vocoder flags for this block.
    const float magnitude = std::fabs(r);
    bool bypass = false;
    if (useAutoBypass.load() && magnitude == 1.0f && cents == 0.0f) {
        if (bypassEngaged.load()) {
            bypass = true;
        } else {
            int32_t before = bypassBlocks.load();
            if (before < INT32_MAX) bypassBlocks.store(before + 1);
            // Bypass engages only once the counter has reached kBypassAfterBlocks; it rises only
            // on blocks at exactly rate ±1 and 0 cents, and any other block resets it.
            if (before > kBypassAfterBlocks - 1) {
                bypassEngaged.store(true);
                bypass = true;
            }
        }
    } else {
        bypassBlocks.store(0);
        bypassEngaged.store(false);
    }
    if (vocoder) {
        vocoder->setPhaseLocking(true);
        // Transient lock applies between about 0.4 and 12; slow mode applies below 0.5.
        vocoder->setTransientLock(useTransientLock.load() && double(magnitude) >= 0.399 && magnitude <= 12.0f);
        vocoder->setSlowMode(magnitude < 0.499f);
        vocoder->setBypass(bypass);
        vocoder->process(work, out);
    } else {
        std::memset(out, 0, sizeof(float) * kBlockSamples);
    }

    // Runs after the vocoder, so each block plays from the position it began at.
    advanceEnginePosition();

    double sum = 0;
    for (int32_t i = 0; i < kWindowSamples; ++i) sum += double(work[i]) * double(work[i]);
    // The RMS covers every channel of the window after mode and wind attenuation. Example: an RMS
    // of 0.5 gives a level of about 0.354.
    const float rms = float(std::sqrt(sum / kWindowSamples));
    const float level = std::max(rms * kMinusThreeDecibels, kMinimumToneLevel);
    if (synth && !synth->render(note, out, kBlockFrames, level)) idleBlocks.store(0);
}

// Under exclusive(), no render is mid-block when the flag changes; after that, render() writes
// silence.
void EngineState::beginExport() {
    if (output)
        output->exclusive([this] { exportRunning.store(true); });
    else
        exportRunning.store(true);
}

void EngineState::endExport() {
    if (output)
        output->exclusive([this] { exportRunning.store(false); });
    else
        exportRunning.store(false);
}

void EngineState::resetTransport() {
    playState.store(PlayState::Stop);
    playPos.store(0);
    loopIn.store(0);
    loopOut.store(0);
    loopEnabled.store(false);
    rate.store(0.0f);
    speed.store(1.0f);
    pitchShiftCents.store(0.0f);
    audioMode.store(AudioMode::Stereo);
    maskNote.store(0);
    scrubbing.store(false);
    scrubTarget.store(0);
    idleBlocks.store(0);
    blockRendered.store(false);
    bypassEngaged.store(false);
    bypassBlocks.store(0);
    // With songLoaded false, advanceEnginePosition leaves playPos to the loader.
    songLoaded.store(false);
    exportRunning.store(false);
    useTransientLock.store(true);
    useAutoBypass.store(true);
}

// Matches AudioOutputProducer; a null userData falls back to the shared state.
void engineRenderCallback(void* userData, float* out) {
    EngineState* state = userData ? static_cast<EngineState*>(userData) : &EngineState::shared();
    state->render(out);
}
