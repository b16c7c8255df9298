#pragma once
// PVConnectionPanelScreen — what the connection panel reads of the screen the app shows on:
// the app's first window (the panel window is never taken for it), how the interface is
// turned, and whether the app shares the screen. Main thread only.

#include <cstdint>

#include "platform/ui/AffineTransform.h"

namespace ui {
class Window;
}

class PVConnectionPanelScreen {
  public:
    // The first of the application's windows that is not a panel window; null without one.
    static ui::Window* firstApplicationWindow();
    // Maps the first window's bounds (else the screen's) to the screen as `orientation`
    // turns it.
    static ui::AffineTransform screenTransformForOrientation(int64_t orientation);
    // The first window does not cover the whole screen.
    static bool applicationIsRunningInSplitView();
};
