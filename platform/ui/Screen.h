#pragma once
// ui::Screen — the one screen the application draws on: its size in points and its scale
// (device pixels per point). On the desktop the screen is the application's SDL window;
// its size comes from $LARKSPAN_SCREEN ("1024x768" or "1024x768@2") or defaults to
// 1024 × 768 points, and its scale from the display (HiDPI) unless the variable gives one.
// Main thread only.

#include "platform/ui/Geometry.h"

namespace ui {

class Screen {
public:
    static Screen& main();

    Rect bounds() const { return {0, 0, size_.width, size_.height}; }
    double scale() const { return scale_; }
    // The largest number of frames per second the display shows (presenting stops there).
    int maximumFramesPerSecond() const { return maxFps_; }

    // Set by the display host (or a test) before windows are made.
    void configure(Size pointSize, double scale);
    void setMaximumFramesPerSecond(int fps) { maxFps_ = fps > 0 ? fps : 60; }
    // Whether $LARKSPAN_SCREEN fixed the scale (the display host then keeps it).
    bool scaleFromEnvironment() const { return scaleFromEnv_; }

private:
    Screen();
    Size size_{1024, 768};
    double scale_ = 1;
    int maxFps_ = 60;
    bool scaleFromEnv_ = false;
};

}  // namespace ui
