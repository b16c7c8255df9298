#pragma once
// VADAradovazivuvsBackoffEventData — one outcome of requests to the installations service
// as the back-off controller remembers it: its type, when it was last registered, how
// many of that type came in a row, and the wait it imposes (computed once, at creation).
// Immutable.

#include <cstdint>

#include "platform/foundation/Date.h"

enum VADAradovazivuvsBackoffEvent : int64_t {
    VADAradovazivuvsBackoffEventSuccess = 0,
    VADAradovazivuvsBackoffEventRecoverableFailure = 1,
    VADAradovazivuvsBackoffEventUnrecoverableFailure = 2,
};

class VADAradovazivuvsBackoffEventData {
  public:
    VADAradovazivuvsBackoffEventData(int64_t eventType, fnd::Date lastEventDate, int64_t eventCount);

    int64_t eventType() const { return eventType_; }
    fnd::Date lastEventDate() const { return lastEventDate_; }
    int64_t eventCount() const { return eventCount_; }
    double backoffTimeInterval() const { return backoffTimeInterval_; }

    // Unrecoverable: 86,400 s. Recoverable: min(2^count + a random fraction, 1,800 s).
    // Success and anything else: 0.
    static double backoffTimeIntervalWithEvent(int64_t eventType, int64_t eventCount);
    static double recoverableErrorBackoffTimeForAttemptNumber(int64_t attempt);
    // 0.000 to 0.999 s in steps of 1 ms, uniformly drawn.
    static double randomMilliseconds();

  private:
    int64_t eventType_;
    fnd::Date lastEventDate_;
    int64_t eventCount_;
    double backoffTimeInterval_;
};
