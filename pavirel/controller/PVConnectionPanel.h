#pragma once
// PVConnectionPanel — the panel at a screen edge that shows, while this app is connected
// through Pavirel, one button per connected app (the hub first). Tapping an app's button
// opens an inset with its trigger buttons and a switch-to-app button. The user can push the
// panel off its edge or tap its grip to hide it; a drag from within 30 points of that edge
// then pulls out a handle tab, and dragging the tab inward brings the panel back.
//
// The controller makes it (PVPavirelController::createConnectionPanel) and tears it down
// with hide() then invalidate(). It reads the controller only through
// PVConnectionPanelController. The work is split by feature, each owned here and each
// reaching the panel only through PVConnectionPanelSurface:
//   PVConnectionPanelLayout    which apps and buttons, the geometry, the panel view tree
//   PVConnectionPanelGestures  the edge drag, the handle tab and its time-out, the grip
//
// What a caller may rely on:
// - Outside changes (connections, peer attributes, icons, the hub's wish to hide panels,
//   edge and visibility requests) go through one change queue: while anything animates,
//   rotates or is dragged they wait, and run in arrival order once the last animation
//   in flight and the drag have ended.
// - show() runs once, 0.3 s after the last of a burst of requests; updateLayout() once,
//   0.5 s after the last. Slides take 0.3 s, opening or closing an inset 0.2 s, a tab
//   settling 0.1 s.
// - hideWithFinishBlock() runs its block exactly once: after the slide-out, or at once when
//   there was nothing to slide out.
// - A delegate that answers false to connectionPanelShouldAppear() leaves everything as it was.
// - "PVConnectionPanelShownNotification" and "PVConnectionPanelHiddenNotification" are
//   posted on the default centre with the controller's notification sender as object.
// - "visible" and "frame" are key-value observable; frame() is the panel view's frame in
//   window coordinates while visible, zero otherwise, and announced only when it changes.
// - Destroying a panel on which invalidate() never ran logs and stops the process.
// Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pavirel/controller/PVConnectionPanelController.h"
#include "pavirel/controller/PVConnectionPanelGestures.h"
#include "pavirel/controller/PVConnectionPanelLayout.h"
#include "pavirel/controller/PVConnectionPanelPosition.h"
#include "pavirel/controller/PVConnectionPanelSurface.h"
#include "pavirel/triggers/PVTriggerButtonRenderer.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"
#include "platform/ui/AffineTransform.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/GestureRecognizer.h"

class PVButton;
class PVButtonScrollView;
class PVConnectionPanel;
class PVConnectionPanelWindow;
class PVDrag;
class PVPeer;
class PVPort;
namespace ui {
class View;
class Window;
}  // namespace ui

class PVConnectionPanelDelegate {
  public:
    virtual ~PVConnectionPanelDelegate() = default;
    virtual bool connectionPanelShouldAppear(PVConnectionPanel& panel) = 0;
};

class PVConnectionPanel : public fnd::Object,
                          public ui::GestureRecognizerDelegate,
                          public PVConnectionPanelSurface {
  public:
    using Block = std::function<void()>;
    static constexpr double kShowDelay = 0.3;
    static constexpr double kLayoutDelay = 0.5;

    static std::shared_ptr<PVConnectionPanel> make(std::shared_ptr<PVConnectionPanelController> controller);
    ~PVConnectionPanel() override;

    void invalidate();
    std::shared_ptr<PVConnectionPanelController> pavirelController() const override { return controller_; }
    void setPavirelController(std::shared_ptr<PVConnectionPanelController> controller);

    PVConnectionPanelPosition position() const override { return requestedPosition_; }
    void setPosition(PVConnectionPanelPosition position);
    // The edge in effect (the requested one once the change queue has applied it).
    PVConnectionPanelPosition positionInEffect() const override { return position_; }
    bool visible() const override { return visible_; }
    void setVisible(bool visible);
    ui::Rect frame() const { return frame_; }
    std::shared_ptr<PVConnectionPanelDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<PVConnectionPanelDelegate> d) { delegate_ = std::move(d); }

    void show();
    void hide() override { hideWithFinishBlock(nullptr); }
    void hideWithFinishBlock(Block finish);
    void updateLayout();
    void orientationWillChange() override;
    void orientationChanged() override;

    // --- Actions of the panel's own buttons and recognizers.
    void togglePeer(PVButton& sender) override;
    void showPeer(PVButton& sender) override;
    void activateTrigger(PVButton& sender) override;
    void topDrag(PVDrag& drag);
    void tabDragGesture(PVDrag& drag) override;
    void dragGesture(PVDrag& drag) override;
    void handleTapGesture() override;
    void handleTimeout();
    // The edge drag never blocks the app's own gestures.
    bool shouldRecognizeSimultaneously(ui::GestureRecognizer&, ui::GestureRecognizer&) override {
        return true;
    }

    // --- What is on screen (for the owner and tests).
    const std::shared_ptr<PVConnectionPanelWindow>& window() const override { return window_; }
    // The panel view, made on first use.
    std::shared_ptr<ui::View> view() override { return layout_->panelView(); }
    const std::shared_ptr<ui::View>& existingView() const override { return layout_->existingView(); }
    std::shared_ptr<ui::View> handleTabView() const override { return gestures_->handleTabView(); }
    const std::shared_ptr<PVButtonScrollView>& containerView() const { return layout_->containerView(); }
    const std::map<std::string, std::shared_ptr<PVButton>>& peerButtons() const { return layout_->peerButtons(); }
    const std::map<std::string, PVConnectionPanelInset>& peerInsets() const { return layout_->peerInsets(); }
    const std::shared_ptr<PVDrag>& topGestureRecognizer() const { return topGestureRecognizer_; }
    const std::shared_ptr<PVDrag>& tabGestureRecognizer() const { return gestures_->tabGestureRecognizer(); }
    PVIconCache& iconCache() { return layout_->iconCache(); }
    size_t queuedChangeCount() const { return queuedChangeBlocks_.size(); }
    bool userHidden() const { return gestures_->userHidden(); }
    int animationsInFlight() const override { return animating_; }
    bool gestureInProgress() const { return gestures_->gestureInProgress(); }
    bool handleTimerRunning() const { return gestures_->handleTimerRunning(); }
    bool isInvalidated() const { return invalidated_; }
    // "uniqueID:name" of an app.
    static std::string keyForPeer(const PVPeer& peer) { return PVConnectionPanelLayout::keyForPeer(peer); }

    // --- Geometry (PVConnectionPanelLayout).
    void layout() override { layout_->layout(); }
    ui::Rect panelFrameForView(const ui::View& view) override { return layout_->panelFrameForView(view); }
    ui::Rect frameForWindow() const override { return layout_->frameForWindow(); }
    static ui::AffineTransform screenTransformForOrientation(int64_t orientation);
    static bool applicationIsRunningInSplitView();
    std::vector<std::shared_ptr<PVPort>> applicablePortsOfPeer(const std::shared_ptr<PVPeer>& peer) const;
    bool peerIsInteractive(const std::shared_ptr<PVPeer>& peer) const;

    fnd::Value valueForKey(const std::string& key) const override;

  private:
    PVConnectionPanel();
    std::shared_ptr<PVConnectionPanel> self() {
        return std::static_pointer_cast<PVConnectionPanel>(shared_from_this());
    }
    std::weak_ptr<PVConnectionPanel> weakSelf() { return self(); }
    std::weak_ptr<PVConnectionPanelSurface> weakSurface() override { return self(); }

    void observeController();
    void stopObservingController();
    void connectionsChanged();
    void attributesChanged();
    void hideConnectionPanelChanged();

    void performOrQueueChangeBlock(Block block);
    void dispatchQueuedBlocks();
    bool shouldDeferChanges() const { return animating_ > 0 || gestures_->gestureInProgress(); }
    void beginAnimation() override { ++animating_; }
    void endAnimation() {
        if (animating_ > 0) --animating_;
    }
    void animationEnded() override;
    void executeShow();
    void executeUpdateLayout();
    void updateFrameProperty() override;
    void setVisibleAnnounced(bool v) override;
    void createTopGestureRecognizer() override;
    void removeTopGestureRecognizer() override;
    ui::Window* topApplicationWindow() const;
    PVConnectionPanelWindow& ensureWindow() override;
    ui::View& rootView() override;
    ui::Rect outwardBy(const ui::Rect& r, double w, double h) const override;
    void dropViewIfHidden() override;
    void slideOut(Block finish, bool* started);
    void postNotification(const char* name) const override;

    std::shared_ptr<PVConnectionPanelController> controller_;
    std::unique_ptr<PVConnectionPanelLayout> layout_;
    std::unique_ptr<PVConnectionPanelGestures> gestures_;
    std::weak_ptr<PVConnectionPanelDelegate> delegate_;

    int animating_ = 0;  // animations (and a rotation) in flight
    PVConnectionPanelPosition position_ = PVConnectionPanelPositionRight;
    PVConnectionPanelPosition requestedPosition_ = PVConnectionPanelPositionRight;
    bool invalidated_ = false;
    bool visible_ = false;
    ui::Rect frame_;

    std::shared_ptr<PVConnectionPanelWindow> window_;
    std::shared_ptr<PVDrag> topGestureRecognizer_;
    std::vector<Block> queuedChangeBlocks_;

    dispatch::Cancellable pendingShow_, pendingLayout_;
    std::vector<fnd::NotificationCenter::Token> notificationTokens_;
    fnd::ObservationToken hideToken_;
    fnd::ObservationToken windowFrameToken_;
    bool observingWindowFrame_ = false;
    bool rotating_ = false;
};
