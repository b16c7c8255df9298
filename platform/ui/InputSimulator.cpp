/*
 * Drives tests by feeding events into the app. Each single step hands one event to the shared
 * TouchDispatcher or Application, stamped with the dispatch clock's time, and then settles the
 * main loop. Gestures chain these steps with wait between them. With a virtual clock they consume
 * virtual time; without one the main run loop runs in real time. last_ records the latest down or
 * move point.
 */
#include "platform/ui/InputSimulator.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/Application.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/View.h"

namespace ui {

// With a virtual clock this runs everything due now; otherwise it pumps the main run loop once.
void InputSimulator::settle() {
    if (clock_)
        clock_->runUntilIdle();
    else
        dispatch::RunLoop::main().pump();
}

void InputSimulator::wait(double seconds) {
    // Zero or negative durations only settle and let no time pass.
    if (seconds <= 0) return settle();
    if (clock_)
        clock_->advance(seconds);
    else
        dispatch::RunLoop::main().runUntil(dispatch::Clock::now() + seconds);
}

void InputSimulator::touchDown(Point p, int id) {
    TouchDispatcher::shared().touchBegan(id, p, dispatch::Clock::now());
    last_ = p;
    settle();
}

void InputSimulator::touchMove(Point p, int id) {
    TouchDispatcher::shared().touchMoved(id, p, dispatch::Clock::now());
    last_ = p;
    settle();
}

// Unlike down and move, lifting a touch leaves last_ unchanged.
void InputSimulator::touchUp(Point p, int id) {
    TouchDispatcher::shared().touchEnded(id, p, dispatch::Clock::now());
    settle();
}

void InputSimulator::touchCancel(int id) {
    TouchDispatcher::shared().touchCancelled(id, dispatch::Clock::now());
    settle();
}

void InputSimulator::tap(Point p, double hold) {
    touchDown(p);
    wait(hold);
    touchUp(p);
}

void InputSimulator::tap(const View& view, double hold) { tap(centerOf(view), hold); }

// Each tap uses the default 0.05 s hold, so with gap 0.1 the second down comes about 0.15 s after
// the first.
void InputSimulator::doubleTap(Point p, double gap) {
    tap(p);
    wait(gap);
    tap(p);
}

void InputSimulator::pressAndHold(Point p, double seconds) {
    touchDown(p);
    wait(seconds);
    touchUp(p);
}

void InputSimulator::drag(Point from, Point to, double seconds, int steps, double restBeforeUp) {
    // Clamped so zero or negative steps cannot divide by zero. From (10,10) to (200,10) over 0.3 s
    // in 10 steps, each wait is 0.03 s and the first move goes to x = 29. The last move lands
    // exactly on `to`.
    steps = std::max(steps, 1);
    touchDown(from);
    for (int i = 1; i <= steps; ++i) {
        wait(seconds / steps);
        double f = double(i) / steps;
        touchMove({from.x + (to.x - from.x) * f, from.y + (to.y - from.y) * f});
    }
    wait(restBeforeUp);
    touchUp(to);
}

void InputSimulator::key(Key key, bool shift) {
    KeyEvent k;
    k.key = key;
    k.shift = shift;
    k.timestamp = dispatch::Clock::now();
    Application::shared().sendKey(k);
    settle();
}

void InputSimulator::key(KeyEvent event) {
    // Any timestamp the caller set is replaced with the clock's current time.
    event.timestamp = dispatch::Clock::now();
    Application::shared().sendKey(event);
    settle();
}

void InputSimulator::wheel(Point p, double dx, double dy) {
    // Wheel input carries no timestamp.
    Application::shared().sendWheel(p, dx, dy);
    settle();
}

Point InputSimulator::centerOf(const View& view) {
    Rect b = view.bounds();
    // Takes the centre of the view's own bounds and maps it through the view's screen transform.
    return view.transformToScreen().apply(Point{b.midX(), b.midY()});
}

}  // namespace ui
