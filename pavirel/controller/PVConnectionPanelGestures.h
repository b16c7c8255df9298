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
// - userHidden() is set when the user pushes or taps the panel away, and cleared when the
//   user brings it back.
// Owned by PVConnectionPanel, which it reaches through PVConnectionPanelSurface; main
// thread only.

#include <memory>

#include "platform/dispatch/Timer.h"
#include "platform/ui/Geometry.h"

class PVConnectionPanelSurface;
class PVDrag;
namespace ui {
class View;
}

class PVConnectionPanelGestures {
  public:
    static constexpr double kEdgeBand = 30;
    static constexpr double kHandleTimeout = 1.5;
    static constexpr double kTabCornerRadius = 8.7719298;
    static constexpr double kTabThickness = 24, kTabLength = 48;

    explicit PVConnectionPanelGestures(PVConnectionPanelSurface& panel) : panel_(panel) {}

    void topDrag(PVDrag& drag);
    void tabDragGesture(PVDrag& drag);
    void dragGesture(PVDrag& drag);
    void handleTapGesture();
    void handleTimeout();
    // Stops the tab's time-out (the panel is being invalidated).
    void stop();

    bool userHidden() const { return userHidden_; }
    bool gestureInProgress() const { return gestureInProgress_; }
    bool handleTimerRunning() const { return handleTimeout_ != nullptr; }
    const std::shared_ptr<ui::View>& handleTabView() const { return handleTabView_; }
    const std::shared_ptr<PVDrag>& tabGestureRecognizer() const { return tabGestureRecognizer_; }

  private:
    void pullOutTab();
    std::shared_ptr<ui::View> makeHandleTab() const;
    void removeTabRecognizer();
    void dropTab();
    // Disables and re-enables the recognizer, which cancels its gesture.
    static void cancel(PVDrag& drag);
    // The tab `tab` is off the screen: it and (while hidden) the panel view go.
    void tabGone(const std::shared_ptr<ui::View>& tab);
    void scheduleTimeout();

    PVConnectionPanelSurface& panel_;
    ui::Rect initialDragFrame_, initialHandleDragFrame_;
    bool draggingOut_ = false;
    bool userHidden_ = false;
    bool gestureInProgress_ = false;
    std::shared_ptr<dispatch::Timer> handleTimeout_;
    std::shared_ptr<ui::View> handleTabView_;
    std::shared_ptr<PVDrag> tabGestureRecognizer_;
};
