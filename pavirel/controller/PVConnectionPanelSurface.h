#pragma once
// PVConnectionPanelSurface — what the connection panel's feature classes (its layout, its
// gestures and its window's root controller) may ask of the panel that owns them.
// PVConnectionPanel implements it and hands itself to each of them when it makes it; they
// hold their own state and reach the panel's only through these calls. Main thread only.

#include <memory>

#include "pavirel/controller/PVConnectionPanelController.h"
#include "pavirel/controller/PVConnectionPanelPosition.h"
#include "platform/ui/Geometry.h"

class PVButton;
class PVConnectionPanelWindow;
class PVDrag;
namespace ui {
class View;
}

inline constexpr const char* kPVConnectionPanelShownNotification = "PVConnectionPanelShownNotification";
inline constexpr const char* kPVConnectionPanelHiddenNotification = "PVConnectionPanelHiddenNotification";

class PVConnectionPanelSurface {
  public:
    static constexpr double kSlideDuration = 0.3;
    static constexpr double kToggleDuration = 0.2;
    static constexpr double kTabSettleDuration = 0.1;
    static constexpr double kMinimumDragDistance = 4;

    virtual ~PVConnectionPanelSurface() = default;
    virtual std::weak_ptr<PVConnectionPanelSurface> weakSurface() = 0;

    // --- State.
    virtual std::shared_ptr<PVConnectionPanelController> pavirelController() const = 0;
    // The edge asked for, and the edge in effect.
    virtual PVConnectionPanelPosition position() const = 0;
    virtual PVConnectionPanelPosition positionInEffect() const = 0;
    virtual bool visible() const = 0;
    // Announces "visible" with the new value.
    virtual void setVisibleAnnounced(bool visible) = 0;
    // The handle tab while it is out; null otherwise.
    virtual std::shared_ptr<ui::View> handleTabView() const = 0;

    // --- The window and the panel view.
    // The panel window, made with its root controller when needed.
    virtual PVConnectionPanelWindow& ensureWindow() = 0;
    virtual const std::shared_ptr<PVConnectionPanelWindow>& window() const = 0;
    virtual ui::View& rootView() = 0;
    // The panel view, made on first use; existingView() is null before.
    virtual std::shared_ptr<ui::View> view() = 0;
    virtual const std::shared_ptr<ui::View>& existingView() const = 0;
    // While the panel is not visible, its view (waiting off the screen) goes.
    virtual void dropViewIfHidden() = 0;
    virtual void layout() = 0;
    virtual ui::Rect panelFrameForView(const ui::View& view) = 0;
    virtual ui::Rect frameForWindow() const = 0;
    // `r` moved outward (toward the edge in effect) by `w` across or `h` up or down.
    virtual ui::Rect outwardBy(const ui::Rect& r, double w, double h) const = 0;
    virtual void updateFrameProperty() = 0;
    virtual void hide() = 0;
    // Posts `name` with the controller's notification sender as object.
    virtual void postNotification(const char* name) const = 0;

    // --- Animations and the change queue.
    virtual void beginAnimation() = 0;
    // Ends one animation in flight; queued changes run once nothing holds them back.
    virtual void animationEnded() = 0;
    virtual int animationsInFlight() const = 0;

    // --- The edge recognizer on the app's window.
    virtual void createTopGestureRecognizer() = 0;
    virtual void removeTopGestureRecognizer() = 0;

    // --- Actions of the panel's buttons, recognizers and window.
    virtual void togglePeer(PVButton& sender) = 0;
    virtual void showPeer(PVButton& sender) = 0;
    virtual void activateTrigger(PVButton& sender) = 0;
    virtual void tabDragGesture(PVDrag& drag) = 0;
    virtual void dragGesture(PVDrag& drag) = 0;
    virtual void handleTapGesture() = 0;
    virtual void orientationWillChange() = 0;
    virtual void orientationChanged() = 0;
};
