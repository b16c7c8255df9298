#pragma once
// PVConnectionPanelGestures — how the user moves the connection panel: a drag that starts
// within 30 points of the panel's edge pulls out a handle tab; dragging the tab inward
// brings the panel in, pushing it back hides it again, and a tab left alone retracts after
// 1.5 s; on the shown panel, dragging the grip outward or tapping it hides the panel, a
// short drag snaps back.
//
// What a caller may rely on:
// - A tab that goes away (retracted, timed out, pushed back or pulled in) takes its
//   recognizer with it: the panel window no longer claims touches around it, so a tap in
//   the edge strip reaches the app again.
// - The window claims only the tab's frame grown by 50 points while the tab is out.
// - An edge drag works before the panel was ever shown (the window is made then).
// - Drags and their animations hold back the panel's change queue.
// Owned by PVConnectionPanel; main thread only.

#include <memory>

#include "platform/ui/Geometry.h"

class PVConnectionPanel;
class PVDrag;
namespace ui {
class View;
}

class PVConnectionPanelGestures {
  public:
    static constexpr double kMinimumDragDistance = 4;
    static constexpr double kEdgeBand = 30;
    static constexpr double kHandleTimeout = 1.5;
    static constexpr double kTabCornerRadius = 8.7719298;
    static constexpr double kTabThickness = 24, kTabLength = 48;

    explicit PVConnectionPanelGestures(PVConnectionPanel& panel) : panel_(panel) {}

    void topDrag(PVDrag& drag);
    void tabDragGesture(PVDrag& drag);
    void dragGesture(PVDrag& drag);
    void handleTapGesture();
    void handleTimeout();

  private:
    void pullOutTab();
    std::shared_ptr<ui::View> makeHandleTab() const;
    void removeTabRecognizer();
    void dropTab();
    // Disables and re-enables the recognizer, which cancels its gesture.
    static void cancel(PVDrag& drag);
    PVConnectionPanel& panel_;
};
