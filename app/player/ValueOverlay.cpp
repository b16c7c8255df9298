/*
 * Keeps at most one speed-or-pitch read-out view, centred on the player screen, and an optional
 * one-second timer that removes it. Showing again while a view exists only cancels the pending
 * hide, so the same view stays and update() rewrites its texts. The timer holds only a weak
 * reference, so it never touches a destroyed overlay; hide clears both the view and the timer,
 * discard only the view.
 */
#include "app/player/ValueOverlay.h"

#include "app/player/PlayerScreenAccess.h"
#include "app/player/PlayerScreenView.h"
#include "app/player/PlayerState.h"
#include "app/player/ValueStrings.h"
#include "app/views/ValueOverviewView.h"
#include "platform/dispatch/Timer.h"

ValueOverlay::~ValueOverlay() { invalidateHideOverviewValueTimer(); }

void ValueOverlay::showValueOverviewWithType(unsigned type, bool autohide) {
    // An existing view keeps its texts here; only the pending hide is cancelled, and new values
    // arrive through update().
    if (view_) {
        invalidateHideOverviewValueTimer();
    } else {
        view_ = ValueOverviewView::overviewWithTitle(valueOverviewTitleWithType(type), valueOverviewValueWithType(type));
        PlayerScreenView& screen = screenAccess_.screen();
        ui::Rect b = screen.bounds();
        view_->setCenter({b.midX(), b.midY()});
        screen.addSubview(view_);
    }
    if (autohide) scheduleHideOverviewValueTimer();
}

void ValueOverlay::hideValueOverview() {
    if (!view_ && !hideTimer_) return;
    if (view_) view_->removeFromSuperview();
    view_.reset();
    invalidateHideOverviewValueTimer();
}

void ValueOverlay::discard() {
    if (view_) view_->removeFromSuperview();
    view_.reset();
}

void ValueOverlay::update(unsigned type, const std::string& value) {
    if (!view_) return;
    view_->updateValue(value);
    view_->updateTitle(valueOverviewTitleWithType(type));
}

std::string ValueOverlay::valueOverviewTitleWithType(unsigned type) const { return type == 0 ? "Speed" : "Pitch"; }

std::string ValueOverlay::valueOverviewValueWithType(unsigned type) const {
    const PlayerState& s = state_;
    return type == 0 ? ValueStrings::getSpeedString(s.speed) : ValueStrings::getPitchString(s.pitchShift);
}

void ValueOverlay::scheduleHideOverviewValueTimer() {
    invalidateHideOverviewValueTimer();
    std::weak_ptr<ValueOverlay> weak = weak_from_this();
    hideTimer_ = dispatch::Timer::schedule(1.0, false, [weak](dispatch::Timer&) {
        auto self = weak.lock();
        if (!self) return;
        // hideValueOverview resets hideTimer_, which may hold the last reference to the timer
        // running this handler; the copy keeps that timer alive until the handler returns.
        auto keepAlive = self->hideTimer_;  // this handler's own timer
        self->hideValueOverview();
    });
}

void ValueOverlay::invalidateHideOverviewValueTimer() {
    if (hideTimer_) hideTimer_->invalidate();
    hideTimer_.reset();
}
