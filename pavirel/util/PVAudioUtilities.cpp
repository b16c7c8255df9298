/*
 * Applies gain ramps to client audio by converting it to float, ramping or scaling each channel
 * with the platform vector routines, and converting it back in place. When every gain is already
 * settled at 0 or 1, it only zeroes the silent client buffers and skips both conversions.
 * Diagnostic lines pass through a limiter whose one-second window lives in two shared relaxed
 * atomics. PVLogOSStatus asks that limiter before formatting anything. The two string helpers scan
 * for ASCII digits.
 */
#include "pavirel/util/PVAudioUtilities.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pavirel/util/PVFloatConverter.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/dsp/Vector.h"
#include "platform/foundation/Log.h"

namespace {

// Caps n so that the fixed-size per-gain arrays on the stack hold every gain.
constexpr uint32_t kMaxGains = 8;

// Shared by every thread: relaxed atomics, so a lost update lets one line more or fewer
// through but nothing races.
std::atomic<double> gWindowStart{0.0};
std::atomic<int32_t> gWindowCount{0};

}  // namespace

void PVGainRampApply(PVFloatConverter* converter, audio::BufferList* floatList, audio::BufferList* client,
                     uint32_t frames, uint32_t rampLength, float* current, const float* target, uint32_t n) {
    const float eps = kPVGainEpsilon;
    // n = 0 becomes 1 and n > 8 becomes 8, so every later index min(k, n - 1) is in range.
    n = std::clamp<uint32_t>(n, 1, kMaxGains);

    // A gain is settled when it equals its target and that target is 0 or 1. The scan stops at the
    // first gain that is not settled.
    bool settled = true;
    for (uint32_t i = 0; i < n && settled; ++i)
        settled = std::fabs(current[i] - target[i]) <= eps && (target[i] <= eps || std::fabs(target[i] - 1) <= eps);
    if (settled) {
        // Client buffer j takes gain min(j, n - 1), so a single interleaved buffer uses gain 0 for
        // all its channels. Unity needs no work. Silence zeroes the buffer's whole byteSize.
        for (uint32_t j = 0; j < client->count; ++j) {
            const uint32_t i = std::min(j, n - 1);
            if (target[i] < eps && client->buffers[j].data)
                std::memset(client->buffers[j].data, 0, client->buffers[j].byteSize);
        }
        return;
    }

    PVFloatConverterToFloatBufferList(converter, client, floatList, frames);

    // Per-frame increment: a rampLength of 256 moves the gain by 1/256 each frame.
    const double step = 1.0 / double(float(rampLength));
    float steps[kMaxGains], starts[kMaxGains];
    uint32_t r[kMaxGains];
    bool moving = false;
    for (uint32_t i = 0; i < n; ++i) {
        steps[i] = target[i] < current[i] ? float(-step) : float(step);
        // r[i] is the number of frames needed to reach the target, clamped to [0, frames]. Fading
        // 1→0 over 256 in a 512-frame slice gives r = 256, and the tail is cleared later. Fading
        // 0→1 over 22050 gives r = 512, the whole slice.
        const double frames_ = double(target[i] - current[i]) / double(steps[i]);
        r[i] = uint32_t(std::min<double>(std::max(frames_, 0.0), double(frames)));
        starts[i] = current[i];
        // Less than one step away truncates r to 0, and the gain snaps to its target.
        if (r[i] == 0)
            current[i] = target[i];
        else
            moving = true;
    }

    const uint32_t channels = floatList->count;
    auto channel = [&](uint32_t k) { return static_cast<float*>(floatList->buffers[k].data); };
    if (moving && client->count > 0) {
        // Stereo float with one gain, or with two gains sharing start and target, is ramped by one
        // two-channel call.
        const bool together = channels == 2 && (n == 1 || (n == 2 && std::fabs(starts[0] - starts[1]) <= eps &&
                                                           std::fabs(target[0] - target[1]) <= eps));
        if (together) {
            if (std::fabs(steps[0]) > eps && r[0] > 0) {
                float g = starts[0];
                dsp::rampMultiply2(channel(0), channel(1), &g, steps[0], channel(0), channel(1), int(r[0]));
            }
        } else {
            for (uint32_t k = 0; k < channels; ++k) {
                const uint32_t i = std::min(k, n - 1);
                if (std::fabs(steps[i]) > eps && r[i] > 0) {
                    float g = starts[i];
                    dsp::rampMultiply(channel(k), &g, steps[i], channel(k), int(r[i]));
                }
            }
        }
        // Each gain ends exactly r steps past its start, recomputed from start and step rather
        // than read back from g.
        for (uint32_t i = 0; i < n; ++i)
            if (r[i] > 0) current[i] = starts[i] + float(r[i]) * steps[i];
        // Keeps both shared gains identical after the single joint ramp.
        if (together && n == 2) current[1] = current[0];
    }

    // Frames after a channel's ramp sit at the target: cleared for 0, scaled otherwise, and left
    // alone at unity. A channel whose ramp covers the whole slice has no tail.
    for (uint32_t k = 0; k < channels; ++k) {
        const uint32_t i = std::min(k, n - 1);
        if (r[i] >= frames) continue;
        float* tail = channel(k) + r[i];
        const int count = int(frames - r[i]);
        if (target[i] < eps)
            dsp::clear(tail, count);
        else if (std::fabs(target[i] - 1) > eps)
            dsp::scale(tail, target[i], tail, count);
    }

    // The float result is written back into the client list in the client's own format.
    PVFloatConverterFromFloatBufferList(converter, floatList, client, frames);
}

void PVGainRampApplyUniform(PVFloatConverter* converter, audio::BufferList* floatList, audio::BufferList* client,
                            uint32_t frames, uint32_t rampLength, float* current, float target) {
    PVGainRampApply(converter, floatList, client, frames, rampLength, current, &target, 1);
}

bool PVLogRateLimitAllows() {
    const double now = PVCurrentTimeInSeconds();
    // The window is more than a second old, so it restarts with this request counted as its first
    // allowed line.
    if (now - gWindowStart.load(std::memory_order_relaxed) > 1.0) {
        gWindowStart.store(now, std::memory_order_relaxed);
        gWindowCount.store(1, std::memory_order_relaxed);
        return true;
    }
    // fetch_add returns the previous count. Counts 1 to 8 pass, which with the restart's 1 makes 9
    // lines per window. Count 9 is the tenth request, which prints the notice. Every later request
    // is refused silently.
    const int32_t old = gWindowCount.fetch_add(1, std::memory_order_relaxed);
    if (old < 9) return true;
    if (old == 9) fnd::log("Lantiro: Suppressing some messages");
    return false;
}

void PVLogRateLimitReset() {
    // With a zero start, the next call at any clock reading past one second opens a new window.
    gWindowStart.store(0.0, std::memory_order_relaxed);
    gWindowCount.store(0, std::memory_order_relaxed);
}

void PVLogOSStatus(int32_t status, const char* operation, const char* file, int line) {
    if (!PVLogRateLimitAllows()) return;
    const uint32_t u = uint32_t(status);
    char buf[512];
    // A status reads as a four-character code only when none of its top three bytes has its high
    // bit set. Negatives and such bytes print as decimals, so 0x00808080 prints as 8421504.
    if (u & 0x80808000u) {
        std::snprintf(buf, sizeof buf, "%s:%d: %s: %d", file, line, operation, status);
    } else {
        // Bytes go most significant first, followed by a terminator. '%.4s' stops at the first
        // zero byte, so status 1 prints as ''.
        const char code[5] = {char(u >> 24), char(u >> 16), char(u >> 8), char(u), 0};
        std::snprintf(buf, sizeof buf, "%s:%d: %s: '%.4s' (%d)", file, line, operation, code, status);
    }
    fnd::log(buf);
}

// i skips to the first digit and j ends that run. A sign is not a digit, so "-5" yields 5.
int64_t PVFirstIntegerInString(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && !(s[i] >= '0' && s[i] <= '9')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    if (i == j) return 0;
    char digits[64];
    // A run longer than the buffer saturates anyway.
    const size_t len = std::min<size_t>(j - i, sizeof digits - 1);
    std::memcpy(digits, s.data() + i, len);
    digits[len] = 0;
    if (j - i > len) return INT64_MAX;
    return std::strtoll(digits, nullptr, 10);
}

bool PVStringContainsDigit(std::string_view s) {
    // Only ASCII '0' to '9' count. Other Unicode digits do not.
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
