#include "pavirel/controller/PVConnectionPanelGestures.h"

#include <algorithm>
#include <cmath>

#include "pavirel/controller/PVConnectionPanel.h"
#include "pavirel/controller/PVConnectionPanelHandle.h"
#include "pavirel/controller/PVConnectionPanelWindow.h"
#include "pavirel/controller/PVDrag.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

using State = ui::GestureRecognizer::State;

void PVConnectionPanelGestures::cancel(PVDrag& drag) {
    drag.setEnabled(false);
    drag.setEnabled(true);
}

std::shared_ptr<ui::View> PVConnectionPanelGestures::makeHandleTab() const {
    const PVConnectionPanelPosition position = panel_.position_;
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
    if (auto& r = panel_.tabGestureRecognizer_) {
        if (ui::View* v = r->view()) v->removeGestureRecognizer(r.get());
        r.reset();
    }
    if (panel_.window_) panel_.window_->setGestureRecognizer(nullptr);
}

void PVConnectionPanelGestures::dropTab() {
    if (panel_.handleTabView_) panel_.handleTabView_->removeFromSuperview();
    panel_.handleTabView_.reset();
}

void PVConnectionPanelGestures::pullOutTab() {
    PVConnectionPanelWindow& window = panel_.ensureWindow();
    auto v = panel_.view();
    ui::View& root = panel_.rootView();
    if (v->superview() != &root) root.addSubview(v);
    window.setFrame(panel_.frameForWindow());
    panel_.layout();
    const double rv = std::round(v->layer().cornerRadius());
    const ui::Rect resting = panel_.panelFrameForView(*v);
    ui::Animation::performWithoutAnimation(
        [&] { v->setFrame(panel_.outwardBy(resting, resting.width() - rv, resting.height() - rv)); });
    window.setHidden(false);
    window.orderFront();

    // A tab replaces any old one, and its recognizer the old recognizer.
    removeTabRecognizer();
    dropTab();
    auto tab = makeHandleTab();
    panel_.handleTabView_ = tab;

    auto weak = panel_.weakSelf();
    auto drag = std::make_shared<PVDrag>([weak](ui::GestureRecognizer& r) {
        if (auto s = weak.lock()) s->tabDragGesture(static_cast<PVDrag&>(r));
    });
    drag->setMinimumDistance(kMinimumDragDistance);
    window.addGestureRecognizer(drag);
    window.setGestureRecognizer(drag, tab);
    panel_.tabGestureRecognizer_ = drag;

    const ui::Size s = tab->frame().size;
    const ui::Rect start = panel_.outwardBy(panel_.panelFrameForView(*tab), s.width, s.height);
    tab->setFrame(start);
    panel_.initialHandleDragFrame_ = start;
    root.addSubview(tab);
}

void PVConnectionPanelGestures::topDrag(PVDrag& drag) {
    if (panel_.animating_ > 0) {
        cancel(drag);
        return;
    }
    const ui::Point here = drag.locationInView(nullptr), first = drag.firstTouchLocationInView(nullptr);
    ui::Window* app = PVConnectionPanel::firstApplicationWindow();
    const ui::Rect bounds = app ? app->bounds() : ui::Screen::main().bounds();
    const ui::Rect screen =
        PVConnectionPanel::screenTransformForOrientation(ui::Application::shared().statusBarOrientation())
            .apply(bounds);
    const PVConnectionPanelPosition position = panel_.position_;

    if (drag.state() == State::Began) {
        switch (position) {
            case PVConnectionPanelPositionLeft:
                panel_.draggingOut_ = first.x <= kEdgeBand;
                break;
            case PVConnectionPanelPositionBottom:
                panel_.draggingOut_ = first.y >= screen.height() - kEdgeBand;
                break;
            case PVConnectionPanelPositionTop:
                panel_.draggingOut_ = first.y <= kEdgeBand;
                break;
            default:
                panel_.draggingOut_ = first.x >= screen.width() - kEdgeBand;
                break;
        }
        if (panel_.draggingOut_) pullOutTab();
    }
    if (!panel_.draggingOut_ || !panel_.handleTabView_) return;

    panel_.gestureInProgress_ = true;
    const double dx = here.x - first.x, dy = here.y - first.y;
    auto tab = panel_.handleTabView_;
    const ui::Size s = tab->frame().size;
    auto weak = panel_.weakSelf();
    if (drag.state() == State::Ended || drag.state() == State::Cancelled) {
        panel_.draggingOut_ = false;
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
                PVConnectionPanel::kTabSettleDuration, [&] { tab->setFrame(resting); },
                [weak](bool) {
                    auto p = weak.lock();
                    if (!p) return;
                    p->endAnimation();
                    p->gestureInProgress_ = false;
                    p->dispatchQueuedBlocks();
                    p->updateFrameProperty();
                });
            panel_.removeTopGestureRecognizer();
            if (panel_.handleTimeout_) panel_.handleTimeout_->invalidate();
            panel_.handleTimeout_ =
                dispatch::Timer::schedule(kHandleTimeout, false, [weak](dispatch::Timer&) {
                    if (auto p = weak.lock()) p->handleTimeout();
                });
        } else {
            // Retracting takes the tab's recognizer along, so the window stops claiming the
            // strip and no recognizer is left behind on it.
            removeTabRecognizer();
            const ui::Rect out = panel_.outwardBy(panel_.panelFrameForView(*tab), s.width, s.height);
            ui::Animation::animate(
                PVConnectionPanel::kSlideDuration, [&] { tab->setFrame(out); },
                [weak, tab](bool) {
                    auto p = weak.lock();
                    if (!p) return;
                    p->endAnimation();
                    p->gestureInProgress_ = false;
                    tab->removeFromSuperview();
                    if (p->handleTabView_ == tab) p->handleTabView_.reset();
                    if (!p->visible_ && p->view_) {
                        p->view_->removeFromSuperview();
                        p->view_.reset();
                        p->containerView_.reset();
                    }
                    p->dispatchQueuedBlocks();
                    p->updateFrameProperty();
                });
        }
        return;
    }
    const ui::Rect f = panel_.initialHandleDragFrame_;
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

void PVConnectionPanelGestures::handleTimeout() {
    panel_.beginAnimation();
    panel_.handleTimeout_.reset();
    removeTabRecognizer();
    auto tab = panel_.handleTabView_;
    auto weak = panel_.weakSelf();
    auto finish = [weak, tab] {
        auto p = weak.lock();
        if (!p) return;
        if (tab) tab->removeFromSuperview();
        if (p->handleTabView_ == tab) p->handleTabView_.reset();
        // The panel view waited off the screen for the tab; it goes with it.
        if (!p->visible_ && p->view_) {
            p->view_->removeFromSuperview();
            p->view_.reset();
            p->containerView_.reset();
        }
        p->createTopGestureRecognizer();
        p->endAnimation();
        p->dispatchQueuedBlocks();
    };
    if (!tab) {
        finish();
        return;
    }
    const ui::Size s = tab->frame().size;
    const ui::Rect out = panel_.outwardBy(tab->frame(), s.width, s.height);
    ui::Animation::animate(
        PVConnectionPanel::kSlideDuration, [&] { tab->setFrame(out); }, [finish](bool) { finish(); });
}

void PVConnectionPanelGestures::tabDragGesture(PVDrag& drag) {
    if (panel_.animating_ > 0) {
        cancel(drag);
        return;
    }
    auto tab = panel_.handleTabView_;
    auto v = panel_.view_;
    if (!tab || !v) return;
    panel_.gestureInProgress_ = true;
    const PVConnectionPanelPosition position = panel_.position_;
    auto weak = panel_.weakSelf();

    if (drag.state() == State::Began) {
        if (panel_.handleTimeout_) panel_.handleTimeout_->invalidate();
        panel_.handleTimeout_.reset();
        panel_.initialHandleDragFrame_ = tab->frame();
        panel_.initialDragFrame_ = v->frame();
    }
    if (drag.state() == State::Ended || drag.state() == State::Cancelled) {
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
            panel_.userHidden_ = true;
            if (!panel_.visible_) panel_.setVisibleAnnounced(true);
            panel_.hide();
            panel_.beginAnimation();
            const ui::Rect out = panel_.outwardBy(panel_.panelFrameForView(*tab), s.width, s.height);
            ui::Animation::animate(
                PVConnectionPanel::kToggleDuration, [&] { tab->setFrame(out); },
                [weak, tab](bool) {
                    auto p = weak.lock();
                    if (!p) return;
                    p->endAnimation();
                    tab->removeFromSuperview();
                    if (p->handleTabView_ == tab) p->handleTabView_.reset();
                    p->gestureInProgress_ = false;
                    p->dispatchQueuedBlocks();
                });
        } else {
            panel_.setVisibleAnnounced(true);
            panel_.userHidden_ = false;
            panel_.rootView().insertSubviewAbove(v, tab.get());
            panel_.beginAnimation();
            const ui::Rect resting = panel_.panelFrameForView(*v);
            ui::View* white = tab->subviews().empty() ? nullptr : tab->subviews().front().get();
            ui::Animation::animate(
                PVConnectionPanel::kSlideDuration,
                [&] {
                    v->setFrame(resting);
                    if (white) white->setFrame(panel_.outwardBy(white->frame(), s.width, s.height));
                },
                [weak, tab](bool) {
                    auto p = weak.lock();
                    if (!p) return;
                    p->endAnimation();
                    tab->removeFromSuperview();
                    if (p->handleTabView_ == tab) p->handleTabView_.reset();
                    p->gestureInProgress_ = false;
                    p->dispatchQueuedBlocks();
                    p->updateFrameProperty();
                });
            panel_.postNotification(kPVConnectionPanelShownNotification);
        }
        return;
    }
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
    tab->setFrame(panel_.initialHandleDragFrame_.offsetBy(dx, dy));
    v->setFrame(panel_.initialDragFrame_.offsetBy(dx, dy));
}

void PVConnectionPanelGestures::dragGesture(PVDrag& drag) {
    auto v = panel_.view_;
    if (!v) return;
    const PVConnectionPanelPosition position = panel_.position_;
    if (drag.state() == State::Began) {
        panel_.initialDragFrame_ = v->frame();
        panel_.gestureInProgress_ = true;
    }
    const ui::Size o = drag.offsetInView(v.get());
    if (drag.state() == State::Ended || drag.state() == State::Cancelled) {
        panel_.gestureInProgress_ = false;
        const ui::Size velocity = drag.velocityInView(v.get());
        const double w = v->bounds().width(), h = v->bounds().height();
        bool hides = false;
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
            panel_.userHidden_ = true;
            panel_.hide();
            return;
        }
        panel_.userHidden_ = false;
        if (!panel_.visible_) panel_.setVisibleAnnounced(true);
        panel_.beginAnimation();
        const ui::Rect resting = panel_.panelFrameForView(*v);
        auto weak = panel_.weakSelf();
        ui::Animation::animate(
            PVConnectionPanel::kSlideDuration, [&] { v->setFrame(resting); },
            [weak](bool) {
                auto p = weak.lock();
                if (!p) return;
                p->endAnimation();
                if (!p->shouldDeferChanges()) p->dispatchQueuedBlocks();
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
    v->setFrame(panel_.initialDragFrame_.offsetBy(dx, dy));
}

void PVConnectionPanelGestures::handleTapGesture() {
    panel_.userHidden_ = true;
    panel_.hide();
}
