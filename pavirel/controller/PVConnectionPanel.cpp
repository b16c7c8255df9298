/*
 * Drives a status-bar-level panel window that slides in from a screen edge while the controller
 * reports a connection, plus a drag recognizer on the top application window that is installed
 * whenever the panel stays hidden. Controller, registry and application notifications all end in
 * change blocks sent through performOrQueueChangeBlock, which queues them while
 * shouldDeferChanges() reports the panel busy; beginAnimation/endAnimation bracket slides and
 * rotation, and dispatchQueuedBlocks drains the queue in order afterwards. Layout and gesture work
 * go to the layout_ and gestures_ helpers built in make(). Delayed and queued blocks capture the
 * panel weakly, and invalidate() must run before the panel is released.
 */
#include "pavirel/controller/PVConnectionPanel.h"

#include "pavirel/controller/PVButton.h"
#include "pavirel/controller/PVConnectionPanelScreen.h"
#include "pavirel/controller/PVConnectionPanelViewController.h"
#include "pavirel/controller/PVConnectionPanelWindow.h"
#include "pavirel/controller/PVControllerNotifications.h"
#include "pavirel/controller/PVDrag.h"
#include "pavirel/databus/DBRegistry.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Queue.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/ViewController.h"

namespace {
constexpr const char* kPVConnectionPanelFile = "Pavirel SDK/Controllers/PVConnectionPanel";
}  // namespace

PVConnectionPanel::PVConnectionPanel() = default;

std::shared_ptr<PVConnectionPanel> PVConnectionPanel::make(
    std::shared_ptr<PVConnectionPanelController> controller) {
    // observeController runs last, once controller_ is set, because it reads the controller's
    // notification sender and registers its hide observer.
    auto panel = std::shared_ptr<PVConnectionPanel>(new PVConnectionPanel);
    panel->layout_ = std::make_unique<PVConnectionPanelLayout>(*panel);
    panel->gestures_ = std::make_unique<PVConnectionPanelGestures>(*panel);
    panel->controller_ = std::move(controller);
    panel->observeController();
    return panel;
}

// Teardown still cancels the pending delayed show and layout and hides the window when
// invalidate() was skipped; the log and assertion only report the missing call.
PVConnectionPanel::~PVConnectionPanel() {
    if (!invalidated_) {
        PVLog(
            1,
            "Error: PVConnectionPanel needs to be invalidated before deletion! Please call [connectionPanel "
            "invalidate] before setting it to nil.");
        PVAssertCondition(invalidated_, "_invalidated", kPVConnectionPanelFile, 146);
    }
    // The window-frame observation started in executeShow ends only here; invalidate() leaves it
    // in place.
    if (windowFrameToken_) windowFrameToken_->invalidate();
    pendingShow_.cancel();
    pendingLayout_.cancel();
    if (window_) window_->setHidden(true);
}

// --- Following the controller -------------------------------------------------------------

void PVConnectionPanel::observeController() {
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto weak = weakSelf();
    // Each handler calls its member function only while the panel is still alive, so the
    // notification center never keeps the panel alive.
    auto on = [&](const char* name, const void* object, void (PVConnectionPanel::*handler)()) {
        notificationTokens_.push_back(
            center.addObserver(name, object, [weak, handler](const fnd::Notification&) {
                if (auto s = weak.lock()) ((*s).*handler)();
            }));
    };
    // Controller notifications are filtered by its sender; without a controller or sender only the
    // registry, memory-warning and foreground notifications are observed.
    const void* sender = controller_ ? controller_->notificationSender() : nullptr;
    if (sender) {
        on(kPVConnectionsChangedNotification, sender, &PVConnectionPanel::connectionsChanged);
        on(kPVPeerAttributesChangedNotification, sender, &PVConnectionPanel::attributesChanged);
        on(kPVPavirelControllerDidLoadPeerIconNotification, sender, &PVConnectionPanel::attributesChanged);
    }
    on(kDBRegistryPeerDidDisappearNotification, nullptr, &PVConnectionPanel::attributesChanged);
    notificationTokens_.push_back(
        center.addObserver(ui::kApplicationDidReceiveMemoryWarningNotification, nullptr, [weak](const auto&) {
            if (auto s = weak.lock()) s->iconCache().clear();
        }));
    on(ui::kApplicationWillEnterForegroundNotification, nullptr, &PVConnectionPanel::updateLayout);
    // The hide observer has its own token, which stopObservingController releases separately from
    // the notification tokens.
    if (controller_)
        hideToken_ = controller_->observeHideConnectionPanel([weak] {
            if (auto s = weak.lock()) s->hideConnectionPanelChanged();
        });
}

void PVConnectionPanel::stopObservingController() {
    if (hideToken_) hideToken_->invalidate();
    hideToken_.reset();
}

void PVConnectionPanel::setPavirelController(std::shared_ptr<PVConnectionPanelController> controller) {
    // Same controller: the existing observers stay. Otherwise all tokens are dropped before the
    // swap so no callback stays filtered on the old sender, and an invalidated panel is left
    // unobserved.
    if (controller == controller_) return;
    for (const auto& t : notificationTokens_) fnd::NotificationCenter::defaultCenter().removeObserver(t);
    notificationTokens_.clear();
    stopObservingController();
    controller_ = std::move(controller);
    if (!invalidated_) observeController();
}

// Observers go first so no new change block is queued, then gestures and the edge recognizer stop
// and pending delayed work is cancelled; invalidated_ keeps setPavirelController from observing
// again.
void PVConnectionPanel::invalidate() {
    stopObservingController();
    for (const auto& t : notificationTokens_) fnd::NotificationCenter::defaultCenter().removeObserver(t);
    notificationTokens_.clear();
    gestures_->stop();
    removeTopGestureRecognizer();
    pendingShow_.cancel();
    pendingLayout_.cancel();
    invalidated_ = true;
}

void PVConnectionPanel::connectionsChanged() {
    auto weak = weakSelf();
    performOrQueueChangeBlock([weak] {
        auto s = weak.lock();
        if (!s || !s->controller_) return;
        if (!s->controller_->pavirelConnected()) {
            s->hide();
            return;
        }
        // visible_ is read again after animateLayout; only if it has become false does the block
        // fall through to choose between the edge recognizer and a delayed show.
        if (s->visible_) {
            s->layout_->animateLayout(kSlideDuration, nullptr, nullptr);
            if (s->visible_) return;
        }
        // A panel hidden by the user or by the controller's flag gets the edge recognizer instead
        // of showing.
        if (s->userHidden() || s->controller_->hideConnectionPanel()) {
            s->createTopGestureRecognizer();
        } else {
            s->show();
        }
    });
}

void PVConnectionPanel::attributesChanged() {
    auto weak = weakSelf();
    performOrQueueChangeBlock([weak] {
        auto s = weak.lock();
        if (s && s->visible_) s->layout_->animateLayout(kSlideDuration, nullptr, nullptr);
    });
}

// Ignored while disconnected. Hides only a visible panel whose flag is set, and shows only a
// hidden one the user did not hide; e.g. not visible, userHidden true, flag false leaves
// everything as it is.
void PVConnectionPanel::hideConnectionPanelChanged() {
    if (!controller_ || !controller_->pavirelConnected()) return;
    auto weak = weakSelf();
    performOrQueueChangeBlock([weak] {
        auto s = weak.lock();
        if (!s || !s->controller_) return;
        const bool hideWish = s->controller_->hideConnectionPanel();
        if (s->visible_ && hideWish)
            s->hide();
        else if (!s->visible_ && !s->userHidden() && !hideWish)
            s->show();
    });
}

// --- Change queue -------------------------------------------------------------------------

void PVConnectionPanel::performOrQueueChangeBlock(Block block) {
    // Idle: runs at once. Busy: appends, so queued blocks keep the order they arrived in.
    if (shouldDeferChanges())
        queuedChangeBlocks_.push_back(std::move(block));
    else
        block();
}

void PVConnectionPanel::dispatchQueuedBlocks() {
    // Blocks may queue again (a block that starts an animation defers the ones after it):
    // run them in order until one leaves the panel busy, and keep the rest waiting.
    while (!queuedChangeBlocks_.empty() && !shouldDeferChanges()) {
        // Taken off the queue before it runs, so a block that queues work again lands behind the
        // others and is never run twice.
        Block block = std::move(queuedChangeBlocks_.front());
        queuedChangeBlocks_.erase(queuedChangeBlocks_.begin());
        block();
    }
}

void PVConnectionPanel::animationEnded() {
    endAnimation();
    dispatchQueuedBlocks();
}

// --- Showing and hiding -------------------------------------------------------------------

void PVConnectionPanel::setVisibleAnnounced(bool v) {
    // willChange/didChange bracket the write so key-value observers of "visible" see it;
    // valueForKey returns visible_.
    willChange("visible");
    visible_ = v;
    didChange("visible");
}

// Cancel and reschedule: several show calls within kShowDelay collapse into one executeShow on the
// main queue, after the latest call.
void PVConnectionPanel::show() {
    pendingShow_.cancel();
    auto weak = weakSelf();
    pendingShow_ = dispatch::Queue::main().after(kShowDelay, [weak] {
        if (auto s = weak.lock()) s->executeShow();
    });
}

// First non-hidden window in the application's list other than the panel's own, or null when none
// remains.
ui::Window* PVConnectionPanel::topApplicationWindow() const {
    for (ui::Window* w : ui::Application::shared().windows())
        if (!w->isHidden() && w != window_.get()) return w;
    return nullptr;
}

// Created lazily at status-bar level with an empty frame; callers set the frame from
// frameForWindow().
PVConnectionPanelWindow& PVConnectionPanel::ensureWindow() {
    if (window_) return *window_;
    window_ = std::make_shared<PVConnectionPanelWindow>(ui::Rect{});
    window_->setLevel(ui::kWindowLevelStatusBar);
    auto root = std::make_shared<PVConnectionPanelViewController>(weakSurface());
    ui::ViewController::setRootViewController(*window_, root);
    return *window_;
}

ui::View& PVConnectionPanel::rootView() {
    return *ui::ViewController::rootViewController(ensureWindow())->view();
}

// Moves a rect by its own size off the edge the panel sits on, e.g. Bottom with y=700, h=60 gives
// y=760; any position value other than Left, Bottom and Top moves it right by w.
ui::Rect PVConnectionPanel::outwardBy(const ui::Rect& r, double w, double h) const {
    switch (position_) {
        case PVConnectionPanelPositionLeft:
            return r.offsetBy(-w, 0);
        case PVConnectionPanelPositionBottom:
            return r.offsetBy(0, h);
        case PVConnectionPanelPositionTop:
            return r.offsetBy(0, -h);
        default:
            return r.offsetBy(w, 0);
    }
}

void PVConnectionPanel::executeShow() {
    // The delegate can veto; then visible_ stays unchanged and nothing is laid out.
    if (auto d = delegate(); d && !d->connectionPanelShouldAppear(*this)) return;
    setVisibleAnnounced(true);
    // If position_ differs from this value when the slide-in ends, the completion hides the panel
    // and shows it again.
    const PVConnectionPanelPosition shownAt = position_;
    removeTopGestureRecognizer();

    // Set once per panel: a frame change of the first application window then schedules
    // updateLayout.
    if (!observingWindowFrame_) {
        observingWindowFrame_ = true;
        if (ui::Window* first = PVConnectionPanelScreen::firstApplicationWindow()) {
            auto weak = weakSelf();
            windowFrameToken_ = first->observe("frame", fnd::ObservingOptions::None, [weak](const auto&) {
                if (auto s = weak.lock()) s->updateLayout();
            });
        }
    }
    PVConnectionPanelWindow& window = ensureWindow();
    window.setFrame(frameForWindow());
    // Frame before layout, compared with the resting frame below to decide whether a slide is
    // needed.
    const ui::Rect noted = existingView() ? existingView()->frame() : ui::Rect{};
    auto v = view();
    if (v->superview() != &rootView()) rootView().addSubview(v);
    v->setNeedsDisplay();
    layout();

    const ui::Rect resting = panelFrameForView(*v);
    // Slides only if the view or window is hidden or the resting frame moved; an unchanged
    // on-screen panel is just laid out.
    if (!(v->isHidden() || window.isHidden() || !(resting == noted))) return;
    // Placed off the edge without animation so the slide starts outside the screen.
    ui::Animation::performWithoutAnimation(
        [&] { v->setFrame(outwardBy(resting, resting.width(), resting.height())); });
    window.setHidden(false);
    window.orderFront();
    // Matched by endAnimation in the completion; changes arriving meanwhile are queued.
    beginAnimation();
    auto weak = weakSelf();
    ui::Animation::animate(
        kSlideDuration,
        [&] {
            v->setFrame(resting);
            updateFrameProperty();
        },
        [weak, shownAt](bool) {
            auto s = weak.lock();
            if (!s) return;
            s->endAnimation();
            if (!s->shouldDeferChanges()) s->dispatchQueuedBlocks();
            if (s->position_ != shownAt) {
                std::weak_ptr<PVConnectionPanel> w = s;
                s->hideWithFinishBlock([w] {
                    if (auto again = w.lock()) again->show();
                });
            }
        });
    postNotification(kPVConnectionPanelShownNotification);
}

// A show during the slide-out sets visible_ again, so its view is kept.
void PVConnectionPanel::dropViewIfHidden() {
    if (!visible_) layout_->dropView();
}

// Without a view nothing animates and started stays false, leaving finish to the caller.
void PVConnectionPanel::slideOut(Block finish, bool* started) {
    auto v = existingView();
    if (!v) return;
    beginAnimation();
    auto weak = weakSelf();
    ui::Animation::animate(
        kSlideDuration,
        [&] {
            v->setFrame(outwardBy(v->frame(), v->frame().width(), v->frame().height()));
            updateFrameProperty();
        },
        [weak, v, finish](bool) {
            auto s = weak.lock();
            if (!s) return;
            // A show that came in meanwhile keeps the view it brought back.
            if (s->existingView() == v) s->dropViewIfHidden();
            s->endAnimation();
            // The panel window stays up while the edge recognizer exists or a view remains.
            if (!s->topGestureRecognizer_ && !s->existingView() && s->window_) s->window_->setHidden(true);
            if (finish) finish();
            if (!s->shouldDeferChanges()) s->dispatchQueuedBlocks();
        });
    if (started) *started = true;
}

// finish runs once: from the slide completion when a slide started, otherwise at the end of this
// method.
void PVConnectionPanel::hideWithFinishBlock(Block finish) {
    bool started = false;
    if (visible_) {
        setVisibleAnnounced(false);
        slideOut(finish, &started);
        updateFrameProperty();
        postNotification(kPVConnectionPanelHiddenNotification);
    }
    // Connected: the edge recognizer is installed; disconnected: it is removed and the empty
    // window hidden.
    const bool connected = controller_ && controller_->pavirelConnected();
    if (!connected && topGestureRecognizer_) {
        removeTopGestureRecognizer();
        if (!existingView() && window_) window_->setHidden(true);
    } else if (connected) {
        createTopGestureRecognizer();
    }
    if (!started && finish) {
        updateFrameProperty();
        finish();
    }
}

// requestedPosition_ changes at once and is what valueForKey reports; position_ follows later,
// after a main-queue hop and any queued changes. With a view, e.g. Right to Top, the panel slides
// out rightwards, then position_ becomes Top and a delayed show slides it in from the top.
void PVConnectionPanel::setPosition(PVConnectionPanelPosition position) {
    if (position == requestedPosition_) return;
    requestedPosition_ = position;
    auto weak = weakSelf();
    dispatch::Queue::main().async([weak, position] {
        auto s = weak.lock();
        if (!s) return;
        s->performOrQueueChangeBlock([weak, position] {
            auto s = weak.lock();
            if (!s) return;
            if (s->existingView()) {
                s->hideWithFinishBlock([weak, position] {
                    if (auto again = weak.lock()) {
                        again->position_ = position;
                        again->show();
                    }
                });
            } else {
                s->position_ = position;
            }
        });
    });
}

// visible_ and its observers change at once while the slide itself may wait in the queue. Showing
// also needs a connection and no existing view.
void PVConnectionPanel::setVisible(bool visible) {
    if (visible == visible_) return;
    setVisibleAnnounced(visible);
    auto weak = weakSelf();
    performOrQueueChangeBlock([weak, visible] {
        auto s = weak.lock();
        if (!s) return;
        if (visible && !s->existingView() && s->controller_ && s->controller_->pavirelConnected()) {
            s->show();
        } else if (!visible && s->existingView()) {
            // Uses slideOut directly, so the edge recognizer is left untouched.
            s->slideOut(nullptr, nullptr);
            s->updateFrameProperty();
            s->postNotification(kPVConnectionPanelHiddenNotification);
        }
    });
}

// Debounced like show: only the last call within kLayoutDelay runs.
void PVConnectionPanel::updateLayout() {
    pendingLayout_.cancel();
    auto weak = weakSelf();
    pendingLayout_ = dispatch::Queue::main().after(kLayoutDelay, [weak] {
        if (auto s = weak.lock()) s->executeUpdateLayout();
    });
}

// With a view, show re-slides only if the resting frame changed; without one the window is just
// unhidden.
void PVConnectionPanel::executeUpdateLayout() {
    auto weak = weakSelf();
    performOrQueueChangeBlock([weak] {
        auto s = weak.lock();
        if (!s) return;
        if (s->window_) s->window_->setFrame(s->frameForWindow());
        if (s->existingView()) {
            s->show();
            s->layout();
            s->updateFrameProperty();
        } else if (s->window_) {
            s->window_->setHidden(false);
        }
    });
}

// rotating_ keeps a second call from opening another animation bracket; the window stays hidden
// until orientationChanged schedules a layout.
void PVConnectionPanel::orientationWillChange() {
    if (rotating_) return;
    rotating_ = true;
    beginAnimation();
    if (window_) window_->setHidden(true);
}

void PVConnectionPanel::orientationChanged() {
    if (rotating_) {
        rotating_ = false;
        endAnimation();
    }
    // Changes that waited for the transition run now, like after any animation.
    if (!shouldDeferChanges()) dispatchQueuedBlocks();
    updateLayout();
}

void PVConnectionPanel::updateFrameProperty() {
    ui::Rect r;
    // Zero rect unless visible with a view; otherwise the view's bounds converted by convertRectTo
    // with no target view.
    if (const auto& v = existingView(); visible_ && v) r = v->convertRectTo(v->bounds(), nullptr);
    setObservable("frame", frame_, r);
}

// Sent with the controller's sender, or none, matching the filter used by observers in
// observeController.
void PVConnectionPanel::postNotification(const char* name) const {
    fnd::NotificationCenter::defaultCenter().post(name,
                                                  controller_ ? controller_->notificationSender() : nullptr);
}

fnd::Value PVConnectionPanel::valueForKey(const std::string& key) const {
    if (key == "visible") return fnd::Value(visible_);
    // Reports the requested position, which may be ahead of the position currently on screen.
    if (key == "position") return fnd::Value(int64_t(requestedPosition_));
    return fnd::Object::valueForKey(key);
}

// --- Edge recognizer ----------------------------------------------------------------------

void PVConnectionPanel::createTopGestureRecognizer() {
    // Installed at most once; with no top window nothing happens and a later call tries again.
    if (topGestureRecognizer_) return;
    ui::Window* top = topApplicationWindow();
    if (!top) return;
    auto weak = weakSelf();
    auto drag = std::make_shared<PVDrag>([weak](ui::GestureRecognizer& r) {
        if (auto s = weak.lock()) s->topDrag(static_cast<PVDrag&>(r));
    });
    // Neither delaying nor cancelling touches, so the app's own views still receive them.
    drag->setDelaysTouchesEnded(false);
    drag->setCancelsTouchesInView(false);
    drag->setDelegate(std::static_pointer_cast<ui::GestureRecognizerDelegate>(self()));
    drag->setMinimumDistance(kMinimumDragDistance);
    top->addGestureRecognizer(drag);
    topGestureRecognizer_ = std::move(drag);
}

void PVConnectionPanel::removeTopGestureRecognizer() {
    if (!topGestureRecognizer_) return;
    // Detached from whichever view holds it before the pointer is dropped.
    if (ui::View* v = topGestureRecognizer_->view()) v->removeGestureRecognizer(topGestureRecognizer_.get());
    topGestureRecognizer_.reset();
}

// --- Buttons ------------------------------------------------------------------------------

void PVConnectionPanel::togglePeer(PVButton& sender) {
    auto peer = std::dynamic_pointer_cast<PVPeer>(sender.context());
    if (!peer) return;
    std::shared_ptr<ui::View> closed;
    // toggleInset returns the new selected state and, when one closes, the view to collapse.
    sender.setSelected(layout_->toggleInset(keyForPeer(*peer), &closed));
    auto weak = weakSelf();
    performOrQueueChangeBlock([weak, closed] {
        auto s = weak.lock();
        if (!s) return;
        const bool horizontal = PVConnectionPanelPositionIsHorizontal(s->position_);
        // The closing view shrinks to zero width on a horizontal panel or zero height otherwise,
        // e.g. 120x40 becomes 0x40, then leaves its superview when the animation ends.
        s->layout_->animateLayout(
            kToggleDuration,
            [closed, horizontal] {
                if (!closed) return;
                const ui::Rect f = closed->frame();
                closed->setFrame({f.origin, horizontal ? ui::Size{0, f.height()} : ui::Size{f.width(), 0}});
            },
            [closed] {
                if (closed) closed->removeFromSuperview();
            });
    });
}

void PVConnectionPanel::showPeer(PVButton& sender) {
    // Taps are ignored unless the application is active.
    if (ui::Application::shared().state() != ui::Application::State::Active) return;
    auto peer = std::dynamic_pointer_cast<PVPeer>(sender.context());
    if (!peer || !controller_) return;
    // Goes through Pavirel when the controller asks for it or the peer is not present.
    if (controller_->launchPeersOverPavirel() || !peer->present())
        controller_->activatePeerThroughPavirel(peer);
    else
        controller_->activatePeer(peer);
}

void PVConnectionPanel::activateTrigger(PVButton& sender) {
    // A context that is not a trigger does nothing.
    if (auto trigger = std::dynamic_pointer_cast<PVPeerTrigger>(sender.context())) trigger->activate();
}

// --- Features -----------------------------------------------------------------------------

ui::AffineTransform PVConnectionPanel::screenTransformForOrientation(int64_t orientation) {
    return PVConnectionPanelScreen::screenTransformForOrientation(orientation);
}
bool PVConnectionPanel::applicationIsRunningInSplitView() {
    return PVConnectionPanelScreen::applicationIsRunningInSplitView();
}
std::vector<std::shared_ptr<PVPort>> PVConnectionPanel::applicablePortsOfPeer(
    const std::shared_ptr<PVPeer>& peer) const {
    return layout_->applicablePortsOfPeer(peer);
}
bool PVConnectionPanel::peerIsInteractive(const std::shared_ptr<PVPeer>& peer) const {
    return layout_->peerIsInteractive(peer);
}

// Gesture callbacks forward to gestures_, which invalidate() stops.
void PVConnectionPanel::topDrag(PVDrag& drag) {
    gestures_->topDrag(drag);
}
void PVConnectionPanel::tabDragGesture(PVDrag& drag) {
    gestures_->tabDragGesture(drag);
}
void PVConnectionPanel::dragGesture(PVDrag& drag) {
    gestures_->dragGesture(drag);
}
void PVConnectionPanel::handleTapGesture() {
    gestures_->handleTapGesture();
}
void PVConnectionPanel::handleTimeout() {
    gestures_->handleTimeout();
}
