#pragma once
// Render-thread helpers shared by the ports, the mixer side, the fader and the mute: a
// gain ramp that fades, mutes and scales audio in any client format, a rate-limited
// logger for failed platform audio calls, and two digit functions for port titles.
//
// Gains are floats (0 silence, 1 unity); every comparison uses eps = 2^-23. Nothing here
// locks or allocates; the caller serialises calls that share one current-gain variable.

#include <cstdint>
#include <string_view>

#include "platform/audio/Types.h"

class PVFloatConverter;

inline constexpr float kPVGainEpsilon = 1.1920928955078125e-7f;

// The longest render slice the SDK's units, converters, work buffers and taps are made for.
inline constexpr uint32_t kPVMaximumFramesPerSlice = 4096;

// Moves `current[i]` toward `target[i]` by 1 / rampLength per frame and applies the gains
// to `client` (in the converter's source format, changed in place) through `floatList`
// (the converter's float layout, at least `frames` frames). Float channel k uses gain
// min(k, n - 1). Settled gains of 0 or 1 cost no conversion. 1 <= n <= 8.
void PVGainRampApply(PVFloatConverter* converter, audio::BufferList* floatList, audio::BufferList* client,
                     uint32_t frames, uint32_t rampLength, float* current, const float* target, uint32_t n);
void PVGainRampApplyUniform(PVFloatConverter* converter, audio::BufferList* floatList, audio::BufferList* client,
                            uint32_t frames, uint32_t rampLength, float* current, float target);

// YES while one more diagnostic line may go out now: at most 9 per window; the tenth
// request prints "Lantiro: Suppressing some messages" once; a window restarts with the
// first request more than a second after it began. Safe from any thread.
bool PVLogRateLimitAllows();
// Resets the limiter (tests).
void PVLogRateLimitReset();

// One line for a failed platform call, unless the rate limit forbids it:
// "<file>:<line>: <operation>: '<code>' (<status>)" when the status reads as a
// four-character code, else "<file>:<line>: <operation>: <status>".
void PVLogOSStatus(int32_t status, const char* operation, const char* file, int line);

// The first run of ASCII digits as a number (saturating), 0 when there is none.
int64_t PVFirstIntegerInString(std::string_view utf8);
bool PVStringContainsDigit(std::string_view utf8);
