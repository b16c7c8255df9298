#pragma once
// Waiting on the virtual clock for what a session's requests lead to, when their answers
// come over the network in real time and the client's back-offs and timeouts run on the
// virtual clock.
//
// Time moved while an answer is on its way runs the request into its own timeout (and a
// retry the server never asked for) merely because the machine is slow. So time moves only
// while none of the session's requests is in flight, and then straight to the next
// deadline: the client is waiting out a back-off or a timer of its own.

#include <functional>
#include <memory>

#include "platform/dispatch/VirtualClock.h"
#include "platform/net/Session.h"

namespace net_test {

// True once `done()` holds; false when a request stays in flight for a minute of real time
// or twenty deadlines pass without it.
inline bool waitBetweenAnswers(dispatch::VirtualClock& clock, const std::shared_ptr<net::Session>& session,
                               const std::function<bool()>& done) {
    for (int step = 0; step < 20; ++step) {
        if (!clock.runUntil([&] { return done() || session->taskCount() == 0; })) return false;
        if (done()) return true;
        // Settling may have started the next attempt: wait for its answer first.
        if (session->taskCount() != 0) continue;
        const double next = clock.nextDeadline();
        if (next == dispatch::kForever) return clock.runUntil(done);
        clock.advanceTo(next);
    }
    return done();
}

}  // namespace net_test
