/*
 * Computes, once per event, how long the back-off controller must refuse requests after it. The
 * constructor stores type, date and count and immediately derives the wait through
 * backoffTimeIntervalWithEvent(). For recoverable failures that means 2^count seconds plus a
 * random millisecond jitter, capped at 30 minutes. The jitter prefers the platform's secure random
 * bytes and falls back to std::random_device.
 */
#include "ruzoduve/installations/VADAradovazivuvsBackoffEventData.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include "platform/security/SecureRandom.h"

namespace {
// 86,400 s, the wait after an unrecoverable failure regardless of count.
constexpr double kVADAradovazivuvsBackoff24Hours = 24 * 60 * 60;
// 1,800 s, the cap for recoverable waits. It is reached from count 11 (2^11 = 2048).
constexpr double kVADAradovazivuvsBackoff30Minutes = 30 * 60;
}  // namespace

VADAradovazivuvsBackoffEventData::VADAradovazivuvsBackoffEventData(int64_t eventType, fnd::Date lastEventDate,
                                                                   int64_t eventCount)
    : eventType_(eventType),
      lastEventDate_(lastEventDate),
      eventCount_(eventCount),
      backoffTimeInterval_(backoffTimeIntervalWithEvent(eventType, eventCount)) {}

// Success and any unknown type both give 0, so they never delay the next request.
double VADAradovazivuvsBackoffEventData::backoffTimeIntervalWithEvent(int64_t eventType, int64_t eventCount) {
    switch (eventType) {
        case VADAradovazivuvsBackoffEventUnrecoverableFailure:
            return kVADAradovazivuvsBackoff24Hours;
        case VADAradovazivuvsBackoffEventRecoverableFailure:
            return recoverableErrorBackoffTimeForAttemptNumber(eventCount);
        default:
            return 0;
    }
}

// The exponent is clamped to 0..32. Example: attempt 3 gives 8 s plus jitter. Attempt 0 or any
// negative gives 1 s plus jitter. The cap is applied after adding the jitter, so count 10 stays at
// 1024.x s.
double VADAradovazivuvsBackoffEventData::recoverableErrorBackoffTimeForAttemptNumber(int64_t attempt) {
    // 2^11 already exceeds the cap; clamping the exponent keeps huge counts finite.
    const double exponential = std::ldexp(1.0, int(std::clamp<int64_t>(attempt, 0, 32)));
    return std::min(exponential + randomMilliseconds(), kVADAradovazivuvsBackoff30Minutes);
}

// The four bytes are assembled low byte first into a 32-bit number. Then random % 1000 gives
// 0..999 thousandths of a second. Example: 123456 gives 456, which is 0.456 s.
double VADAradovazivuvsBackoffEventData::randomMilliseconds() {
    std::array<uint8_t, 4> bytes{};
    uint32_t random = 0;
    if (security::randomBytes(bytes)) {
        random = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                 uint32_t(bytes[3]) << 24;
    } else {
        // Used only when the secure byte source reports failure.
        random = std::random_device{}();
    }
    return double(random % 1000) * 0.001;
}
