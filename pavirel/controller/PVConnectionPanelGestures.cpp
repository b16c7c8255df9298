/*
 * Runs the user's gestures on the connection panel, reaching the panel only through the surface
 * `panel_`. A drag that starts within kEdgeBand of the edge in effect pulls out a handle tab with
 * the panel view parked almost wholly off screen; releasing it inward leaves the tab and starts a
 * time-out, releasing it outward retracts it. Dragging the tab then moves tab and panel view
 * together and, on release, either shows the panel or pushes it back, while a drag on the shown
 * panel or a grip tap can hide it. gestureInProgress_ holds the panel's change queue and
 * userHidden_ records the user's choice. Every animation started here is paired with a
 * beginAnimation() before it and an animationEnded() in its completion.
 */
#include "pavirel/controller/PVConnectionPanelGestures.h"

#include <algorithm>
#include <cmath>

#include "pavirel/controller/PVConnectionPanelHandle.h"
#include "pavirel/controller/PVConnectionPanelScreen.h"
#include "pavirel/controller/PVConnectionPanelSurface.h"
#include "pavirel/controller/PVConnectionPanelWindow.h"
#include "pavirel/controller/PVDrag.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

using State = ui::GestureRecognizer::State;

// Turning the recognizer off and straight back on drops the touch sequence in progress while
// leaving it ready for the next one.
void PVConnectionPanelGestures::cancel(PVDrag& drag) {
    drag.setEnabled(false);
    drag.setEnabled(true);
}

// The container clips its children. On the left and top edges the white tab starts c points
// outside it, so the rounded corners facing the screen edge are cut away.
std::shared_ptr<ui::View> PVConnectionPanelGestures::makeHandleTab() const {
    const PVConnectionPanelPosition position = panel_.positionInEffect();
    const bool horizontal = PVConnectionPanelPositionIsHorizontal(position);
    auto container = std::make_shared<ui::View>(horizontal ? ui::Rect{0, 0, kTabLength, kTabThickness}
                                                           : ui::Rect{0, 0, kTabThickness, kTabLength});
    container->setBackgroundColor(ui::Color::clear());
    container->setClipsToBounds(true);

    const double c = kTabCornerRadius, across = 20 + c;
    ui::Rect tabFrame;
    switch (position) {
        case PVConnectionPanelPositionLeft:
            tabFrame = {-c, 4, across, 40};
            break;
        case PVConnectionPanelPositionBottom:
            tabFrame = {4, 4, 40, across};
            break;
        case PVConnectionPanelPositionTop:
            tabFrame = {4, -c, 40, across};
            break;
        default:
            tabFrame = {4, 4, across, 40};
            break;
    }
    auto tab = std::make_shared<ui::View>(tabFrame);
    tab->setBackgroundColor(ui::Color::white());
    tab->layer().setCornerRadius(c);
    tab->layer().setShadowOpacity(0.2);
    tab->layer().setShadowOffset({0, 1});
    tab->layer().setShadowRadius(2);

    // On the left and top edges the grip is shifted by the rounded radius, so it sits past the
    // clipped overhang and inside the visible part of the tab.
    const double r = std::round(c);
    ui::Rect gripFrame;
    switch (position) {
        case PVConnectionPanelPositionLeft:
            gripFrame = {r, 0, 20, 40};
            break;
        case PVConnectionPanelPositionBottom:
            gripFrame = {0, 0, 40, 20};
            break;
        case PVConnectionPanelPositionTop:
            gripFrame = {0, r, 40, 20};
            break;
        default:
            gripFrame = {0, 0, 20, 40};
            break;
    }
    auto grip = std::make_shared<PVConnectionPanelHandle>(gripFrame);
    grip->setChevronMode(false);
    grip->setHorizontal(horizontal);
    grip->setPosition(position);
    tab->addSubview(grip);
    container->addSubview(tab);
    return container;
}

void PVConnectionPanelGestures::removeTabRecognizer() {
    // Detaches the tab's recognizer from whatever view holds it and clears the window's claim, so
    // no stale recognizer keeps catching touches.
    if (auto& r = tabGestureRecognizer_) {
        if (ui::View* v = r->view()) v->removeGestureRecognizer(r.get());
        r.reset();
    }
    if (const auto& window = panel_.window()) window->setGestureRecognizer(nullptr);
}

void PVConnectionPanelGestures::dropTab() {
    if (handleTabView_) handleTabView_->removeFromSuperview();
    handleTabView_.reset();
}

// handleTabView_ is cleared only if it is still this tab, so a late completion cannot drop a newer
// tab pulled out since.
void PVConnectionPanelGestures::tabGone(const std::shared_ptr<ui::View>& tab) {
    if (tab) tab->removeFromSuperview();
    if (handleTabView_ == tab) handleTabView_.reset();
}

void PVConnectionPanelGestures::stop() {
    if (handleTimeout_) handleTimeout_->invalidate();
    handleTimeout_.reset();
}

void PVConnectionPanelGestures::scheduleTimeout() {
    stop();
    auto weak = panel_.weakSurface();
    // The weak surface check keeps the callback from touching `this` after the panel, which owns
    // this object, is gone.
    handleTimeout_ = dispatch::Timer::schedule(kHandleTimeout, false, [weak, this](dispatch::Timer&) {
        if (weak.lock()) handleTimeout();
    });
}

void PVConnectionPanelGestures::pullOutTab() {
    // The window and panel view exist after these calls, and the panel view is in the root view
    // before layout and placement.
    PVConnectionPanelWindow& window = panel_.ensureWindow();
    auto v = panel_.view();
    ui::View& root = panel_.rootView();
    if (v->superview() != &root) root.addSubview(v);
    window.setFrame(panel_.frameForWindow());
    panel_.layout();
    const double rv = std::round(v->layer().cornerRadius());
    const ui::Rect resting = panel_.panelFrameForView(*v);
    // The frame jumps without animation to the resting frame pushed outward by its size less the
    // rounded radius. For an 80-point panel with radius 10, it moves 70 points, leaving a sliver
    // for the tab to pull.
    ui::Animation::performWithoutAnimation(
        [&] { v->setFrame(panel_.outwardBy(resting, resting.width() - rv, resting.height() - rv)); });
    window.setHidden(false);
    window.orderFront();

    // A tab replaces any old one, and its recognizer the old recognizer.
    removeTabRecognizer();
    dropTab();
    auto tab = makeHandleTab();
    handleTabView_ = tab;

    auto weak = panel_.weakSurface();
    auto drag = std::make_shared<PVDrag>([weak](ui::GestureRecognizer& r) {
        if (auto s = weak.lock()) s->tabDragGesture(static_cast<PVDrag&>(r));
    });
    drag->setMinimumDistance(PVConnectionPanelSurface::kMinimumDragDistance);
    window.addGestureRecognizer(drag);
    window.setGestureRecognizer(drag, tab);
    tabGestureRecognizer_ = drag;

    // The tab starts fully outside its resting place, pushed out by its own size, and topDrag
    // offsets every move from this recorded start.
    const ui::Size s = tab->frame().size;
    const ui::Rect start = panel_.outwardBy(panel_.panelFrameForView(*tab), s.width, s.height);
    tab->setFrame(start);
    initialHandleDragFrame_ = start;
    root.addSubview(tab);
}

void PVConnectionPanelGestures::topDrag(PVDrag& drag) {
    // While anything animates, the drag is cancelled outright so none of its later phases acts on
    // a panel in motion.
    if (panel_.animationsInFlight() > 0) {
        cancel(drag);
        return;
    }
    const ui::Point here = drag.locationInView(nullptr), first = drag.firstTouchLocationInView(nullptr);
    ui::Window* app = PVConnectionPanelScreen::firstApplicationWindow();
    // The app window's bounds, or else the main screen's, are rotated into the status-bar
    // orientation so the edge tests use the sides the user sees.
    const ui::Rect bounds = app ? app->bounds() : ui::Screen::main().bounds();
    const ui::Rect screen =
        PVConnectionPanelScreen::screenTransformForOrientation(ui::Application::shared().statusBarOrientation())
            .apply(bounds);
    const PVConnectionPanelPosition position = panel_.positionInEffect();

    // Only the first touch decides. On the right edge of a 1024-point-wide screen with a 30-point
    // band, a drag counts only if it starts at x ≥ 994.
    if (drag.state() == State::Began) {
        switch (position) {
            case PVConnectionPanelPositionLeft:
                draggingOut_ = first.x <= kEdgeBand;
                break;
            case PVConnectionPanelPositionBottom:
                draggingOut_ = first.y >= screen.height() - kEdgeBand;
                break;
            case PVConnectionPanelPositionTop:
                draggingOut_ = first.y <= kEdgeBand;
                break;
            default:
                draggingOut_ = first.x >= screen.width() - kEdgeBand;
                break;
        }
        if (draggingOut_) pullOutTab();
    }
    // Drags that began elsewhere are ignored in every phase, leaving them to the app's own
    // recognizers, which run simultaneously.
    if (!draggingOut_ || !handleTabView_) return;

    // Holds the panel's change queue until the tab has settled or gone.
    gestureInProgress_ = true;
    const double dx = here.x - first.x, dy = here.y - first.y;
    auto tab = handleTabView_;
    const ui::Size s = tab->frame().size;
    auto weak = panel_.weakSurface();
    // On release the tab stays if the net movement was inward for the edge; for example, on the
    // right edge dx = −12 keeps it.
    if (drag.state() == State::Ended || drag.state() == State::Cancelled) {
        draggingOut_ = false;
        panel_.beginAnimation();
        bool stays = false;
        switch (position) {
            case PVConnectionPanelPositionLeft:
                stays = dx > 0;
                break;
            case PVConnectionPanelPositionTop:
                stays = dy > 0;
                break;
            case PVConnectionPanelPositionBottom:
                stays = dy <= 0;
                break;
            default:
                stays = dx <= 0;
                break;
        }
        if (stays) {
            const ui::Rect resting = panel_.panelFrameForView(*tab);
            ui::Animation::animate(
                PVConnectionPanelSurface::kTabSettleDuration, [&] { tab->setFrame(resting); },
                [weak, this](bool) {
                    auto p = weak.lock();
                    if (!p) return;
                    gestureInProgress_ = false;
                    p->animationEnded();
                    p->updateFrameProperty();
                });
            // With a tab showing, the edge recognizer is removed and the time-out started;
            // handleTimeout() restores the recognizer.
            panel_.removeTopGestureRecognizer();
            scheduleTimeout();
        } else {
            // Retracting takes the tab's recognizer along, so the window stops claiming the
            // strip and no recognizer is left behind on it.
            removeTabRecognizer();
            const ui::Rect out = panel_.outwardBy(panel_.panelFrameForView(*tab), s.width, s.height);
            ui::Animation::animate(
                PVConnectionPanelSurface::kSlideDuration, [&] { tab->setFrame(out); },
                [weak, this, tab](bool) {
                    auto p = weak.lock();
                    if (!p) return;
                    gestureInProgress_ = false;
                    tabGone(tab);
                    p->dropViewIfHidden();
                    p->animationEnded();
                    p->updateFrameProperty();
                });
        }
        return;
    }
    // The tab follows the finger from its start but moves at most its own size inward. On the
    // right edge with a 44-point tab, dx = −60 gives an offset of −44.
    const ui::Rect f = initialHandleDragFrame_;
    switch (position) {
        case PVConnectionPanelPositionLeft:
            tab->setFrame(f.offsetBy(std::min(dx, s.width), 0));
            break;
        case PVConnectionPanelPositionBottom:
            tab->setFrame(f.offsetBy(0, std::max(dy, -s.height)));
            break;
        case PVConnectionPanelPositionTop:
            tab->setFrame(f.offsetBy(0, std::min(dy, s.height)));
            break;
        default:
            tab->setFrame(f.offsetBy(std::max(dx, -s.width), 0));
            break;
    }
}

// The time-out retracts an untouched tab and brings the edge recognizer back. With no tab,
// `finish` runs at once, so beginAnimation() is still balanced.
void PVConnectionPanelGestures::handleTimeout() {
    panel_.beginAnimation();
    handleTimeout_.reset();
    removeTabRecognizer();
    auto tab = handleTabView_;
    auto weak = panel_.weakSurface();
    auto finish = [weak, this, tab] {
        auto p = weak.lock();
        if (!p) return;
        tabGone(tab);
        // The panel view waited off the screen for the tab; it goes with it.
        p->dropViewIfHidden();
        p->createTopGestureRecognizer();
        p->animationEnded();
    };
    if (!tab) {
        finish();
        return;
    }
    const ui::Size s = tab->frame().size;
    const ui::Rect out = panel_.outwardBy(tab->frame(), s.width, s.height);
    ui::Animation::animate(
        PVConnectionPanelSurface::kSlideDuration, [&] { tab->setFrame(out); }, [finish](bool) { finish(); });
}

// Tab and panel view move together by the same clamped offset, and the release decides between
// showing and pushing back.
void PVConnectionPanelGestures::tabDragGesture(PVDrag& drag) {
    if (panel_.animationsInFlight() > 0) {
        cancel(drag);
        return;
    }
    auto tab = handleTabView_;
    auto v = panel_.existingView();
    if (!tab || !v) return;
    gestureInProgress_ = true;
    const PVConnectionPanelPosition position = panel_.positionInEffect();
    auto weak = panel_.weakSurface();

    // The time-out stops on touch-down so the tab cannot retract mid-drag; both start frames are
    // recorded for the offsets below.
    if (drag.state() == State::Began) {
        stop();
        initialHandleDragFrame_ = tab->frame();
        initialDragFrame_ = v->frame();
    }
    if (drag.state() == State::Ended || drag.state() == State::Cancelled) {
        // The release is judged by velocity alone, not by distance: moving outward for the edge
        // pushes the panel back.
        const ui::Size velocity = drag.velocityInView(tab.get());
        removeTabRecognizer();
        bool pushedBack = false;
        switch (position) {
            case PVConnectionPanelPositionLeft:
                pushedBack = velocity.width <= 0;
                break;
            case PVConnectionPanelPositionBottom:
                pushedBack = velocity.height > 0;
                break;
            case PVConnectionPanelPositionTop:
                pushedBack = velocity.height <= 0;
                break;
            default:
                pushedBack = velocity.width > 0;
                break;
        }
        const ui::Size s = tab->frame().size;
        if (pushedBack) {
            // Recorded as the user's choice. The panel is marked visible first when it wasn't,
            // then hidden, while the tab slides out over kToggleDuration.
            userHidden_ = true;
            if (!panel_.visible()) panel_.setVisibleAnnounced(true);
            panel_.hide();
            panel_.beginAnimation();
            const ui::Rect out = panel_.outwardBy(panel_.panelFrameForView(*tab), s.width, s.height);
            ui::Animation::animate(
                PVConnectionPanelSurface::kToggleDuration, [&] { tab->setFrame(out); },
                [weak, this, tab](bool) {
                    auto p = weak.lock();
                    if (!p) return;
                    tabGone(tab);
                    gestureInProgress_ = false;
                    p->animationEnded();
                });
        } else {
            panel_.setVisibleAnnounced(true);
            userHidden_ = false;
            // The panel view goes above the tab so it covers the tab while sliding in.
            panel_.rootView().insertSubviewAbove(v, tab.get());
            panel_.beginAnimation();
            const ui::Rect resting = panel_.panelFrameForView(*v);
            // The container's first subview is the white rounded tab; it slides out by the tab's
            // size as the panel slides in.
            ui::View* white = tab->subviews().empty() ? nullptr : tab->subviews().front().get();
            ui::Animation::animate(
                PVConnectionPanelSurface::kSlideDuration,
                [&] {
                    v->setFrame(resting);
                    if (white) white->setFrame(panel_.outwardBy(white->frame(), s.width, s.height));
                },
                [weak, this, tab](bool) {
                    auto p = weak.lock();
                    if (!p) return;
                    tabGone(tab);
                    gestureInProgress_ = false;
                    p->animationEnded();
                    p->updateFrameProperty();
                });
            // The shown notification is posted as the slide starts, not when it ends.
            panel_.postNotification(kPVConnectionPanelShownNotification);
        }
        return;
    }
    // The offset is clamped to the panel's size less its rounded radius, exactly what pullOutTab
    // pushed it out by, so the panel stops at its resting frame. With width 80 and radius 10, that
    // is at most 70 points inward.
    const ui::Size o = drag.offsetInView(tab.get());
    const double w = v->bounds().width(), h = v->bounds().height();
    const double r = std::round(v->layer().cornerRadius());
    double dx = 0, dy = 0;
    switch (position) {
        case PVConnectionPanelPositionLeft:
            dx = std::min(o.width, w - r);
            break;
        case PVConnectionPanelPositionBottom:
            dy = std::max(o.height, -(h - r));
            break;
        case PVConnectionPanelPositionTop:
            dy = std::min(o.height, h - r);
            break;
        default:
            dx = std::max(o.width, -(w - r));
            break;
    }
    tab->setFrame(initialHandleDragFrame_.offsetBy(dx, dy));
    v->setFrame(initialDragFrame_.offsetBy(dx, dy));
}

// Drags the shown panel view; only outward movement follows the finger, and inward movement is
// clamped to zero.
void PVConnectionPanelGestures::dragGesture(PVDrag& drag) {
    auto v = panel_.existingView();
    if (!v) return;
    const PVConnectionPanelPosition position = panel_.positionInEffect();
    if (drag.state() == State::Began) {
        initialDragFrame_ = v->frame();
        gestureInProgress_ = true;
    }
    const ui::Size o = drag.offsetInView(v.get());
    if (drag.state() == State::Ended || drag.state() == State::Cancelled) {
        gestureInProgress_ = false;
        const ui::Size velocity = drag.velocityInView(v.get());
        const double w = v->bounds().width(), h = v->bounds().height();
        bool hides = false;
        // The panel hides on outward velocity or after being dragged over half its size. On the
        // right with width 80, a still release at 45 points hides it, while at 30 it springs back.
        switch (position) {
            case PVConnectionPanelPositionLeft:
                hides = velocity.width < 0 || o.width < -w / 2;
                break;
            case PVConnectionPanelPositionBottom:
                hides = velocity.height > 0 || o.height > h / 2;
                break;
            case PVConnectionPanelPositionTop:
                hides = velocity.height < 0 || o.height < -h / 2;
                break;
            default:
                hides = velocity.width > 0 || o.width > w / 2;
                break;
        }
        if (hides) {
            userHidden_ = true;
            panel_.hide();
            return;
        }
        userHidden_ = false;
        // Springing back marks the panel visible if it wasn't and undoes the user's hide.
        if (!panel_.visible()) panel_.setVisibleAnnounced(true);
        panel_.beginAnimation();
        const ui::Rect resting = panel_.panelFrameForView(*v);
        auto weak = panel_.weakSurface();
        ui::Animation::animate(
            PVConnectionPanelSurface::kSlideDuration, [&] { v->setFrame(resting); },
            [weak](bool) {
                auto p = weak.lock();
                if (!p) return;
                p->animationEnded();
                p->updateFrameProperty();
            });
        return;
    }
    double dx = 0, dy = 0;
    switch (position) {
        case PVConnectionPanelPositionLeft:
            dx = std::min(o.width, 0.0);
            break;
        case PVConnectionPanelPositionBottom:
            dy = std::max(o.height, 0.0);
            break;
        case PVConnectionPanelPositionTop:
            dy = std::min(o.height, 0.0);
            break;
        default:
            dx = std::max(o.width, 0.0);
            break;
    }
    v->setFrame(initialDragFrame_.offsetBy(dx, dy));
}

// Tapping the grip hides the panel just as pushing it off would, and records the user's choice.
void PVConnectionPanelGestures::handleTapGesture() {
    userHidden_ = true;
    panel_.hide();
}
