/*
 * Renders the song offline, one vocoder block at a time, into a caller's sink, and works out how
 * long that render lasts. estimateDuration gives the loop span in seconds at the speed, and run
 * turns that into a block count. For each block, run waits for the decoder, reads a resampled
 * window at the play position, reverses it or applies the audio mode to a copy, processes it and
 * passes the result to the sink. run changes shared engine state between beginExport and
 * endExport, and puts playPos back before endExport.
 */
#include "engine/ExportRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "engine/ResampledWindowReader.h"
#include "engine/StereoLockedVocoder.h"
#include "platform/audio/AudioFileError.h"

float ExportRender::estimateDuration(float speed, int64_t loopIn, int64_t loopOut) {
    if (speed == 0.0f || !std::isfinite(speed)) return 5.0f;
    // Positions are in 256ths of a frame, so the shift gives whole frames. A span of 10 × 44100 ×
    // 256 at speed 2 gives d = 10 and a result of 5 s.
    const float d = float((loopOut - loopIn) >> 8) / 44100.0f;
    if (d <= 0.0f) return 5.0f;
    return std::fabs(d / speed);
}

float ExportRender::estimateDuration(const EngineState& state) {
    return estimateDuration(state.speed.load(), state.loopIn.load(), state.loopOut.load());
}

ExportRender::Result ExportRender::run(EngineState& state, const Sink& sink,
                                       const std::atomic<bool>* cancelled, const Progress& progress) {
    Result result;
    state.beginExport();

    const int64_t keptPosition = state.playPos.load();
    const int64_t loopIn = state.loopIn.load();
    const int64_t loopOut = state.loopOut.load();
    const float speed = std::isfinite(state.speed.load()) ? state.speed.load() : 0.0f;
    // Equal loop points force a rate of 0, so p stays fixed for the whole render.
    const double r = loopOut == loopIn ? 0.0 : double(speed);
    float cents = state.pitchShiftCents.load();
    if (!std::isfinite(cents)) cents = 0.0f;
    const AudioMode mode = state.audioMode.load();

    StereoLockedVocoder& vocoder = *state.vocoder;
    vocoder.reset();
    // Nothing on screen shows the export's windows: the views keep the live spectrum.
    vocoder.setSpectrumPublished(false);
    // The pitch ratio from cents: +1200 gives q = 2, a window of 8192 frames and a half of 4096.
    const float q = std::pow(2.0f, cents / 1200.0f);
    vocoder.setPhaseLocking(true);
    const double magnitude = std::fabs(r);
    vocoder.setTransientLock(magnitude >= 0.399 && magnitude <= 12.0 && state.useTransientLock.load());
    vocoder.setSlowMode(magnitude < 0.499);
    vocoder.setBypass(magnitude == 1.0 && cents == 0.0f);

    // For example, 10 s gives trunc(10 × 44100 / 1024) = 430 blocks.
    const int32_t n = int32_t(estimateDuration(state) * 44100.0f / 1024.0f);
    const int32_t window = int32_t(q * 4096.0f);
    const int32_t half = window / 2;
    // A negative rate reads backwards, so it starts from loopOut.
    int64_t p = r < 0 ? loopOut : loopIn;
    float* work = state.workBuffer.data();
    float* block = state.exportBuffer.data();
    // Consecutive windows overlap by three quarters or more: each song frame is resampled
    // once per grid (three), each window at most a sixth of a frame from where it would lie
    // on its own.
    ResampledWindowReader reader(*state.cache);
    reader.reset(EngineState::kWindowFrames, q);

    // The song the export is of: another one opened meanwhile ends the render.
    const uint32_t song = state.cache->generation();
    bool stop = cancelled && cancelled->load();
    for (int32_t i = 0; !stop && i < n + 4; ++i) {
        const float* input = work;
        if (i < n) {
            // The window is centred on p, converted from 256ths of a frame to frames.
            const int32_t start = int32_t(std::trunc(double(p) / 256.0 - double(half)));
            AudioFileCache& cache = *state.cache;
            const int32_t needed = cache.blocksNeededForRead(start, EngineState::kWindowFrames, q);
            // The wait is skipped when enough blocks are already decoded. A failed wait counts as
            // a plain stop if the user cancelled, and as a song error otherwise.
            if (needed > cache.decodedBlocks() && !cache.waitForBlocks(needed, cancelled)) {
                if (cancelled && cancelled->load()) {
                    stop = true;
                    break;
                }
                result.songError = cache.decodeError().value_or(
                    audio::audioFileError(audio::AudioFileErrorCode::ReadFailed,
                                          "The song was closed before it was fully decoded."));
                break;
            }
            const float* window = reader.window(start);
            // The generation is checked after the read, so a window taken from a newly opened song
            // is never processed.
            if (cache.generation() != song) {
                result.songError = audio::audioFileError(audio::AudioFileErrorCode::ReadFailed,
                                                         "Another song was opened during the export.");
                break;
            }
            if (r < 0) {
                // Frame order is reversed for backwards play, and each frame's left and right
                // samples stay paired.
                for (int32_t f = 0, b = EngineState::kWindowFrames - 1; b >= 0; ++f, --b) {
                    work[2 * f] = window[2 * b];
                    work[2 * f + 1] = window[2 * b + 1];
                }
                input = work;
            } else if (mode != AudioMode::Stereo) {
                std::memcpy(work, window, sizeof(float) * EngineState::kWindowFrames * EngineState::kChannels);
                input = work;
            } else {
                input = window;  // nothing to change: the vocoder reads the window where it is
            }
            // The reader's window is never changed in place; the audio mode is applied only to the
            // copy in work.
            if (input == work) applyAudioMode(work, mode);
        } else {
            std::memset(work, 0, sizeof(float) * EngineState::kWindowFrames * EngineState::kChannels);
            input = work;
        }
        vocoder.process(input, block);
        ++result.blocks;
        if (!sink(block, EngineState::kBlockFrames)) {
            stop = true;
            result.sinkStopped = true;
        }
        // p moves by r block advances, truncated toward zero.
        p = int64_t(std::trunc(double(p) + r * double(EngineState::kBlockAdvance)));
        // During the four tail blocks i ≥ n, so progress is clamped at 1.
        if (progress) progress(n > 0 ? std::min(1.0f, float(i) / float(n)) : 1.0f);
        state.playPos.store(p);
        if (cancelled && cancelled->load()) stop = true;
    }
    // Every early end counts as cancelled, including a sink refusal or a song error.
    result.cancelled = stop || result.songError.has_value();

    vocoder.reset();
    vocoder.setSpectrumPublished(true);
    state.rate.store(0.0f);
    state.playPos.store(keptPosition);
    state.endExport();
    return result;
}
