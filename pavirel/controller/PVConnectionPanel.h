#pragma once
// PVConnectionPanel — the panel at a screen edge that shows, while this app is connected
// through Pavirel, one button per connected app (the hub first). Tapping an app's button
// opens an inset with its trigger buttons and a switch-to-app button. The user can push the
// panel off its edge or tap its grip to hide it; a drag from within 30 points of that edge
// then pulls out a handle tab, and dragging the tab inward brings the panel back.
//
// The controller makes it (PVPavirelController::createConnectionPanel) and tears it down
// with hide() then invalidate(). It reads the controller only through
// PVConnectionPanelController. The work is split by feature, each owned here:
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
#include "pavirel/controller/PVConnectionPanelPosition.h"
#include "pavirel/triggers/PVTriggerButtonRenderer.h"
#include "platform/dispatch/Cancellable.h"
#include "platform/dispatch/Timer.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"
#include "platform/ui/AffineTransform.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/GestureRecognizer.h"

class PVButton;
class PVButtonScrollView;
class PVConnectionPanel;
class PVConnectionPanelGestures;
class PVConnectionPanelInsetView;
class PVConnectionPanelLayout;
class PVConnectionPanelWindow;
class PVDrag;
class PVPeer;
class PVPort;
namespace ui {
class View;
class Window;
}  // namespace ui

inline constexpr const char* kPVConnectionPanelShownNotification = "PVConnectionPanelShownNotification";
inline constexpr const char* kPVConnectionPanelHiddenNotification = "PVConnectionPanelHiddenNotification";

class PVConnectionPanelDelegate {
  public:
    virtual ~PVConnectionPanelDelegate() = default;
    virtual bool connectionPanelShouldAppear(PVConnectionPanel& panel) = 0;
};

// The buttons of one open app.
struct PVConnectionPanelInset {
    std::shared_ptr<PVConnectionPanelInsetView> container;
    std::shared_ptr<PVButton> launch;
    std::map<uint32_t, std::shared_ptr<PVButton>> triggers;  // by numeric identifier
};

class PVConnectionPanel : public fnd::Object, public ui::GestureRecognizerDelegate {
  public:
    using Block = std::function<void()>;
    static constexpr double kShowDelay = 0.3;
    static constexpr double kLayoutDelay = 0.5;
    static constexpr double kSlideDuration = 0.3;
    static constexpr double kToggleDuration = 0.2;
    static constexpr double kTabSettleDuration = 0.1;

    static std::shared_ptr<PVConnectionPanel> make(std::shared_ptr<PVConnectionPanelController> controller);
    ~PVConnectionPanel() override;

    void invalidate();
    std::shared_ptr<PVConnectionPanelController> pavirelController() const { return controller_; }
    void setPavirelController(std::shared_ptr<PVConnectionPanelController> controller);

    PVConnectionPanelPosition position() const { return requestedPosition_; }
    void setPosition(PVConnectionPanelPosition position);
    // The edge in effect (the requested one once the change queue has applied it).
    PVConnectionPanelPosition positionInEffect() const { return position_; }
    bool visible() const { return visible_; }
    void setVisible(bool visible);
    ui::Rect frame() const { return frame_; }
    std::shared_ptr<PVConnectionPanelDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<PVConnectionPanelDelegate> d) { delegate_ = std::move(d); }

    void show();
    void hide() { hideWithFinishBlock(nullptr); }
    void hideWithFinishBlock(Block finish);
    void updateLayout();
    void orientationWillChange();
    void orientationChanged();

    // --- Actions of the panel's own buttons and recognizers.
    void togglePeer(PVButton& sender);
    void showPeer(PVButton& sender);
    void activateTrigger(PVButton& sender);
    void topDrag(PVDrag& drag);
    void tabDragGesture(PVDrag& drag);
    void dragGesture(PVDrag& drag);
    void handleTapGesture();
    void handleTimeout();
    // The edge drag never blocks the app's own gestures.
    bool shouldRecognizeSimultaneously(ui::GestureRecognizer&, ui::GestureRecognizer&) override {
        return true;
    }

    // --- What is on screen (for the owner and tests).
    const std::shared_ptr<PVConnectionPanelWindow>& window() const { return window_; }
    // The panel view, made on first use.
    std::shared_ptr<ui::View> view();
    const std::shared_ptr<ui::View>& existingView() const { return view_; }
    const std::shared_ptr<ui::View>& handleTabView() const { return handleTabView_; }
    const std::shared_ptr<PVButtonScrollView>& containerView() const { return containerView_; }
    const std::map<std::string, std::shared_ptr<PVButton>>& peerButtons() const { return peerButtons_; }
    const std::map<std::string, PVConnectionPanelInset>& peerInsets() const { return peerInsets_; }
    const std::shared_ptr<PVDrag>& topGestureRecognizer() const { return topGestureRecognizer_; }
    const std::shared_ptr<PVDrag>& tabGestureRecognizer() const { return tabGestureRecognizer_; }
    PVIconCache& iconCache() { return iconCache_; }
    size_t queuedChangeCount() const { return queuedChangeBlocks_.size(); }
    bool userHidden() const { return userHidden_; }
    int animationsInFlight() const { return animating_; }
    bool gestureInProgress() const { return gestureInProgress_; }
    bool handleTimerRunning() const { return handleTimeout_ != nullptr; }
    bool isInvalidated() const { return invalidated_; }
    // "uniqueID:name" of an app.
    static std::string keyForPeer(const PVPeer& peer);

    // --- Geometry (PVConnectionPanelLayout).
    void layout();
    ui::Rect panelFrameForView(const ui::View& view);
    ui::Rect frameForWindow() const;
    static ui::AffineTransform screenTransformForOrientation(int64_t orientation);
    static bool applicationIsRunningInSplitView();
    std::vector<std::shared_ptr<PVPort>> applicablePortsOfPeer(const std::shared_ptr<PVPeer>& peer) const;
    bool peerIsInteractive(const std::shared_ptr<PVPeer>& peer) const;

    fnd::Value valueForKey(const std::string& key) const override;

  private:
    friend class PVConnectionPanelLayout;
    friend class PVConnectionPanelGestures;
    PVConnectionPanel();
    std::shared_ptr<PVConnectionPanel> self() {
        return std::static_pointer_cast<PVConnectionPanel>(shared_from_this());
    }
    std::weak_ptr<PVConnectionPanel> weakSelf() { return self(); }

    void observeController();
    void stopObservingController();
    void connectionsChanged();
    void attributesChanged();
    void hideConnectionPanelChanged();

    void performOrQueueChangeBlock(Block block);
    void dispatchQueuedBlocks();
    bool shouldDeferChanges() const { return animating_ > 0 || gestureInProgress_; }
    void beginAnimation() { ++animating_; }
    void endAnimation() {
        if (animating_ > 0) --animating_;
    }
    void executeShow();
    void executeUpdateLayout();
    void updateFrameProperty();
    void setVisibleAnnounced(bool v);
    void createTopGestureRecognizer();
    void removeTopGestureRecognizer();
    ui::Window* topApplicationWindow() const;
    static ui::Window* firstApplicationWindow();
    // The panel window, made with its root controller when needed.
    PVConnectionPanelWindow& ensureWindow();
    ui::View& rootView();
    ui::Rect outwardBy(const ui::Rect& r, double w, double h) const;
    void slideOut(Block finish, bool* started);
    void postNotification(const char* name) const;

    std::shared_ptr<PVConnectionPanelController> controller_;
    std::unique_ptr<PVConnectionPanelLayout> layout_;
    std::unique_ptr<PVConnectionPanelGestures> gestures_;
    std::weak_ptr<PVConnectionPanelDelegate> delegate_;

    ui::Rect initialDragFrame_, initialHandleDragFrame_;
    bool draggingOut_ = false;
    bool userHidden_ = false;
    std::shared_ptr<dispatch::Timer> handleTimeout_;
    int animating_ = 0;  // animations (and a rotation) in flight
    bool gestureInProgress_ = false;
    PVConnectionPanelPosition position_ = PVConnectionPanelPositionRight;
    PVConnectionPanelPosition requestedPosition_ = PVConnectionPanelPositionRight;
    bool invalidated_ = false;
    bool visible_ = false;
    ui::Rect frame_;

    std::shared_ptr<PVConnectionPanelWindow> window_;
    std::shared_ptr<ui::View> view_;
    std::shared_ptr<ui::View> handleTabView_;
    std::shared_ptr<PVButtonScrollView> containerView_;
    std::map<std::string, std::shared_ptr<PVButton>> peerButtons_;
    std::map<std::string, PVConnectionPanelInset> peerInsets_;
    std::map<std::string, std::shared_ptr<PVPeer>> pvPeers_;
    std::shared_ptr<PVDrag> topGestureRecognizer_, tabGestureRecognizer_;
    PVIconCache iconCache_;
    std::vector<Block> queuedChangeBlocks_;

    dispatch::Cancellable pendingShow_, pendingLayout_;
    std::vector<fnd::NotificationCenter::Token> notificationTokens_;
    fnd::ObservationToken hideToken_;
    fnd::ObservationToken windowFrameToken_;
    bool observingWindowFrame_ = false;
    bool rotating_ = false;
};
