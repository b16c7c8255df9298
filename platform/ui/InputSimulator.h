#pragma once
// ui::InputSimulator — touches, keys and wheel input for tests, sent through the same
// path as the mouse (TouchDispatcher), with timestamps on the dispatch clock. With a
// VirtualClock the gestures take virtual time (a long press advances the clock past its
// duration) and every step lets the main run loop settle, so timers, recognizers and
// animations see what they would see live. Without one, holds and drags run the main
// loop in real time.
//
//   dispatch::VirtualClock clock;
//   ui::InputSimulator input(&clock);
//   input.tap(*button);                 // centre of the view, on screen
//   input.pressAndHold({100, 40}, 0.6);
//   input.drag({10, 10}, {200, 10}, 0.3);
//
// Points are screen coordinates (points). Main thread only.

#include "platform/ui/Event.h"
#include "platform/ui/Geometry.h"

namespace dispatch {
class VirtualClock;
}

namespace ui {

class View;

class InputSimulator {
public:
    explicit InputSimulator(dispatch::VirtualClock* clock = nullptr) : clock_(clock) {}

    // Single steps (id tells fingers apart; the mouse is 0).
    void touchDown(Point p, int id = 0);
    void touchMove(Point p, int id = 0);
    void touchUp(Point p, int id = 0);
    void touchCancel(int id = 0);

    // Down, `hold` seconds, up.
    void tap(Point p, double hold = 0.05);
    void tap(const View& view, double hold = 0.05);
    // Two taps `gap` seconds apart.
    void doubleTap(Point p, double gap = 0.1);
    void pressAndHold(Point p, double seconds);
    // Down at `from`, `steps` moves spread over `seconds` to `to`, then up (after `restBeforeUp`).
    void drag(Point from, Point to, double seconds = 0.3, int steps = 10, double restBeforeUp = 0);

    void key(Key key, bool shift = false);
    // A key with its modifiers and text ("q" with control is Ctrl+Q).
    void key(KeyEvent event);
    void wheel(Point p, double dx, double dy);

    // Lets the main loop (and, with a virtual clock, everything due now) settle.
    void settle();
    // Lets `seconds` pass: virtual time, or the main loop running in real time.
    void wait(double seconds);

    // The centre of a view in screen coordinates.
    static Point centerOf(const View& view);

private:
    dispatch::VirtualClock* clock_;
    Point last_;
};

}  // namespace ui
