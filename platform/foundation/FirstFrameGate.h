#pragma once
// Work that a launch can leave until its first frame is on screen, and that would slow
// that frame if done at once, waits here. Loading a library on another thread is such
// work: the dynamic loader holds its lock while it maps and relocates the library's tree,
// and every thread the main thread starts meanwhile waits for that lock.
//
// The program closes the gate as its launch begins and opens it once its first frame is
// presented, or when its launch ends without one. A process that never closes it (tools,
// tests that drive the app without a display) never waits. A first frame that never comes
// holds nothing for longer than kMaximumWaitSeconds after the gate closed.

namespace fnd {

class FirstFrameGate {
public:
    static constexpr double kMaximumWaitSeconds = 1.0;

    // Any thread. Closing an open gate starts its wait limit afresh; opening an open gate
    // does nothing.
    static void close();
    static void open();
    static bool isOpen();

    // Returns true once the gate is open, false once `maximumSeconds` (measured from the
    // close) have passed with it closed. Any thread but the one that draws the first frame.
    static bool wait(double maximumSeconds = kMaximumWaitSeconds);
};

}  // namespace fnd
