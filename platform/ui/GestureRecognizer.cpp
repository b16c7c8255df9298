/*
 * Keeps a recognizer's actions, the recognizers it waits on, and its state machine. setState does
 * not recognize on its own authority: from Possible, a move to Began, Changed or Ended only
 * records the request and asks the shared TouchDispatcher, and the state stays Possible until that
 * request is settled. Failing, cancelling or ending calls recognizerFinished on the dispatcher.
 * Actions run on every change while the recognizer is Began or Changed, and once more when it ends
 * or cancels.
 */
#include "platform/ui/GestureRecognizer.h"

#include <algorithm>

#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui {

GestureRecognizer::GestureRecognizer(Action action) { addAction(std::move(action)); }

GestureRecognizer::~GestureRecognizer() = default;

size_t GestureRecognizer::addAction(Action action) {
    // An id is used up even when the action is empty, so every call returns a distinct id; an
    // empty action is not stored, and removing its id does nothing.
    size_t id = nextActionId_++;
    if (action) actions_.emplace_back(id, std::move(action));
    return id;
}

void GestureRecognizer::removeAction(size_t id) {
    actions_.erase(std::remove_if(actions_.begin(), actions_.end(), [id](auto& a) { return a.first == id; }),
                   actions_.end());
}

void GestureRecognizer::sendActions() {
    // Holding a reference keeps the recognizer alive if an action drops its last owner; iterating
    // over a copy lets actions add or remove actions safely.
    auto keep = shared_from_this();
    auto actions = actions_;
    for (auto& [id, action] : actions) action(*this);
}

void GestureRecognizer::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    // Only disabling is reported, so the dispatcher can stop involving this recognizer.
    if (!enabled) TouchDispatcher::shared().recognizerDisabled(*this);
}

void GestureRecognizer::requireToFail(const std::shared_ptr<GestureRecognizer>& other) {
    // Null, self and recognizers already required are ignored; entries are held weakly, and an
    // expired one matches nothing.
    if (!other || other.get() == this || requiresToFail(*other)) return;
    requiredToFail_.push_back(other);
}

bool GestureRecognizer::requiresToFail(const GestureRecognizer& other) const {
    for (auto& w : requiredToFail_)
        if (auto s = w.lock(); s.get() == &other) return true;
    return false;
}

Point GestureRecognizer::locationInView(const View* view) const {
    Point p = lastLocation_;
    // With touches present, the location is their average in window coordinates: touches at (0, 0)
    // and (10, 20) give (5, 10); without touches, the last location stands.
    if (!touches_.empty()) {
        p = {};
        for (auto& t : touches_) p = p + t->locationInView(nullptr);
        p = p * (1.0 / touches_.size());
    }
    if (!view) return p;
    // Window coordinates of the touches' window into the view.
    const View* w = !touches_.empty() ? touches_.front()->window() : (view_ ? view_->window() : nullptr);
    return view->convertPointFrom(p, w);
}

Point GestureRecognizer::locationOfTouch(size_t index, const View* view) const {
    // An index past the touches gives the zero point.
    if (index >= touches_.size()) return {};
    return touches_[index]->locationInView(view);
}

void GestureRecognizer::touchesBegan(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesMoved(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesEnded(const TouchSet&, const Event&) {}
void GestureRecognizer::touchesCancelled(const TouchSet&, const Event&) { setState(State::Cancelled); }
void GestureRecognizer::reset() {}
bool GestureRecognizer::canPrevent(const GestureRecognizer&) const { return true; }
bool GestureRecognizer::canBePreventedBy(const GestureRecognizer&) const { return true; }
bool GestureRecognizer::shouldRequireFailureOf(const GestureRecognizer&) const { return false; }
bool GestureRecognizer::shouldBeRequiredToFailBy(const GestureRecognizer&) const { return false; }

bool GestureRecognizer::simultaneous(GestureRecognizer& a, GestureRecognizer& b) {
    if (auto d = a.delegate(); d && d->shouldRecognizeSimultaneously(a, b)) return true;
    if (auto d = b.delegate(); d && d->shouldRecognizeSimultaneously(b, a)) return true;
    return false;
}

void GestureRecognizer::setState(State s) {
    TouchDispatcher& d = TouchDispatcher::shared();
    switch (state_) {
        case State::Possible:
            // While a request is pending, Failed withdraws it and finishes; Cancelled after a
            // Began request finishes as Failed; Ended after a Began request is kept in
            // pendingEnd_; anything else is ignored.
            if (wantsRecognition_) {
                // Recognition already asked for and not decided yet.
                if (s == State::Failed) {
                    wantsRecognition_ = false;
                    pendingEnd_ = State::Possible;
                    state_ = State::Failed;
                    d.recognizerFinished(*this);
                } else if (s == State::Cancelled && requested_ == State::Began) {
                    wantsRecognition_ = false;
                    state_ = State::Failed;
                    d.recognizerFinished(*this);
                } else if (s == State::Ended && requested_ == State::Began) {
                    pendingEnd_ = State::Ended;
                }
                return;
            }
            if (s == State::Began || s == State::Changed || s == State::Ended) {
                // A disabled recognizer never asks for recognition; Changed is requested as Began.
                if (!enabled_) return;
                wantsRecognition_ = true;
                requested_ = s == State::Ended ? State::Ended : State::Began;
                d.requestRecognition(*this);
            } else if (s == State::Failed || s == State::Cancelled) {
                state_ = State::Failed;
                d.recognizerFinished(*this);
            }
            return;
        case State::Began:
        case State::Changed:
            // Repeated Began or Changed reports become Changed, and the actions fire each time.
            if (s == State::Began || s == State::Changed) {
                state_ = State::Changed;
                sendActions();
            } else if (s == State::Ended || s == State::Cancelled || s == State::Failed) {
                // Ending keeps Ended, while Cancelled or Failed from an active state both end as
                // Cancelled; actions fire once more before the dispatcher is told.
                state_ = s == State::Ended ? State::Ended : State::Cancelled;
                sendActions();
                d.recognizerFinished(*this);
            }
            return;
        default:
            // Ended, cancelled and failed hold until the recognizer is reset.
            return;
    }
}

}  // namespace ui
