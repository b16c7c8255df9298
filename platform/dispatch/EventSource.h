#pragma once
// dispatch::EventSource — how a window system (or any outside event stream) plugs into a
// run loop. The loop calls dispatchPending() at the start of every pass, before timers and
// posted work, to deliver whatever has arrived; it must not block.
//
// To make the loop notice new events while it waits, the source can
//  - offer a file descriptor that becomes readable when events arrive (fd()), and/or
//  - have whoever learns of new events (e.g. an event-watch callback on another thread)
//    call RunLoop::wakeUp(), and/or
//  - cap the loop's real-time wait (maxWait()) when it can only be polled.

#include <limits>

namespace dispatch {

class EventSource {
public:
    virtual ~EventSource() = default;

    // Delivers pending events; returns true when it delivered any.
    virtual bool dispatchPending() = 0;

    // Readable when events are pending; -1 when the source has no descriptor.
    virtual int fd() const { return -1; }

    // Longest real time, in seconds, the loop may wait before calling dispatchPending()
    // again. Infinity: only wake for the descriptor, wakeUp(), timers and posted work.
    virtual double maxWait() const { return std::numeric_limits<double>::infinity(); }
};

}  // namespace dispatch
