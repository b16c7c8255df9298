#pragma once
// VZAAlarm — a one-shot, named timer that fires on a given dispatch queue.
//
// What a caller may rely on:
// - At most one fire is pending: arming replaces the pending fire ("<name> canceled" is
//   logged for it). A delay of 0 or less fires at once (on the queue, never inside the call).
// - The deadline is the clock's wall-clock date plus the delay, with zero leeway; under a
//   virtual clock it moves with virtual time.
// - When the alarm fires it is idle (scheduledTimestamp() empty) before its block runs, so
//   the block may arm the alarm again.
// - An empty block is logged (2000) and leaves a pending fire in place; cancel() on an
//   idle alarm does nothing. An empty name logs as "Timer".
// - Destruction cancels the pending fire.
// - Its owner normally arms and cancels it from the queue it fires on; other threads may
//   call it too (the state is locked).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"

// The name of the measurement controller's upload alarm.
inline constexpr const char* kVZAMeasurementTimerName = "Measurement timer";

class VZAAlarm {
  public:
    using Block = std::function<void()>;

    VZAAlarm(dispatch::Queue queue, const std::string& name);
    ~VZAAlarm();
    VZAAlarm(const VZAAlarm&) = delete;
    VZAAlarm& operator=(const VZAAlarm&) = delete;

    void runAfterDelay(double seconds, Block block);
    void cancel();
    bool hasActiveTimer() const;
    // When the pending fire is due; empty when idle.
    std::optional<fnd::Date> scheduledTimestamp() const;
    const std::string& name() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};
