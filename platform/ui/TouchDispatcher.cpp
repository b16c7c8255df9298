/*
 * Turns raw press, move, lift and cancel input into Touch objects, feeds each phase to the gesture
 * recognizers of the hit view and its ancestors, then to the view itself, and decides which
 * recognizers win. Each input handler updates a Record, delivers to recognizers, passes the phase
 * to the view through viewPhase (which may hold it while a recognizer delays it), and ends with
 * afterChange. inPlay_ lists the recognizers taking part in current gestures; records_ keeps each
 * touch until its view delivery is finished. delivering_ and resolving_ stop re-entrant calls from
 * recognizer callbacks from starting a nested arbitration.
 */
#include "platform/ui/TouchDispatcher.h"

#include <algorithm>

#include "platform/dispatch/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {

using State = GestureRecognizer::State;

// The states in which a recognizer can still take touches; recognizers in any other state are
// skipped when gathering and delivering.
bool active(State s) { return s == State::Possible || s == State::Began || s == State::Changed; }
// Includes Cancelled, but evaluate leaves Cancelled out itself, so only a running or ended
// recognizer prevents another.
bool recognizedState(State s) {
    return s == State::Began || s == State::Changed || s == State::Ended || s == State::Cancelled;
}
// Starts at 1; a serial lets a recognizer remember a touch in seen_ after the Touch has left its
// touches_.
uint64_t nextSerial() {
    static uint64_t serial = 0;
    return ++serial;
}

}  // namespace

TouchDispatcher& TouchDispatcher::shared() {
    static TouchDispatcher* d = new TouchDispatcher();  // outlives every view
    return *d;
}

// Only unfinished records match, so a reused id finds the new touch and a lifted or cancelled
// touch cannot be found by id at all.
TouchDispatcher::Record* TouchDispatcher::find(int id) {
    for (Record& r : records_)
        if (!r.finished && r.touch->id_ == id) return &r;
    return nullptr;
}

// Touches still down plus finished ones in Ended or Cancelled phase, so the event sent for a lift
// still contains the lifting touch.
Event TouchDispatcher::makeEvent(double time) const {
    Event e(Event::Type::Touches, time);
    std::vector<TouchPtr> all;
    for (const Record& r : records_)
        if (!r.finished || r.touch->phase_ == Touch::Phase::Ended || r.touch->phase_ == Touch::Phase::Cancelled)
            all.push_back(r.touch);
    e.setAllTouches(TouchSet(std::move(all)));
    return e;
}

// ---------------------------------------------------------------- input

void TouchDispatcher::touchBegan(int id, Point screenPoint, double time) {
    Application::shared().postInput();
    // A press for an id that is still down cancels the earlier touch first, so one id never has
    // two live records.
    if (find(id)) touchCancelled(id, time);

    Window* window = nullptr;
    View* hit = nullptr;
    auto windows = Application::shared().windows();
    // Windows are tried from the last in the list to the first, skipping hidden ones; the first
    // hit test that returns a view takes the touch.
    for (auto it = windows.rbegin(); it != windows.rend() && !hit; ++it) {
        Window* w = *it;
        if (w->isHidden()) continue;
        if (View* v = w->hitTest(w->convertPointFromScreen(screenPoint), nullptr)) {
            window = w;
            hit = v;
        }
    }
    // A press that hits no view makes no record, so the later moves and lift for this id are
    // ignored.
    if (!hit) return;

    auto touch = std::make_shared<Touch>();
    touch->id_ = id;
    touch->serial_ = nextSerial();
    touch->phase_ = Touch::Phase::Began;
    touch->timestamp_ = time;
    touch->location_ = touch->previous_ = window->convertPointFromScreen(screenPoint);
    touch->view_ = hit->sharedView();
    touch->window_ = std::static_pointer_cast<Window>(window->sharedView());
    // If the last lift was within kMaximumTapInterval seconds and kMaximumTapSpread screen points,
    // the count continues: after a lift with count 1, a quick second press nearby gets 2,
    // otherwise 1.
    bool again = time - lastTapTime_ <= TapGestureRecognizer::kMaximumTapInterval &&
                 screenPoint.distanceTo(lastTapPoint_) <= TapGestureRecognizer::kMaximumTapSpread;
    touch->tapCount_ = again ? lastTapCount_ + 1 : 1;

    // The recognizers of the hit view and its ancestors, innermost first.
    std::vector<std::shared_ptr<GestureRecognizer>> list;
    for (View* v = hit; v; v = v->superview()) {
        for (auto& r : v->gestureRecognizers()) {
            if (!r->isEnabled() || !active(r->state_)) continue;
            if (auto d = r->delegate(); d && !d->shouldReceiveTouch(*r, *touch)) continue;
            list.push_back(r);
        }
    }
    // A recognizer still waiting from an earlier touch (a tap waiting for its next tap)
    // that this touch does not reach has lost its gesture.
    for (auto& r : std::vector<std::shared_ptr<GestureRecognizer>>(inPlay_)) {
        // Only recognizers idle between touches qualify: Possible, holding no touch and not asking
        // for recognition.
        if (r->state_ == State::Possible && r->touches_.empty() && !r->wantsRecognition_ &&
            std::find(list.begin(), list.end(), r) == list.end())
            fail(*r);
    }
    touch->recognizers_ = list;
    for (auto& r : list) {
        // Each recognizer joins inPlay_ once; seen_ keeps this serial after lift-off for gating
        // and shared-touch checks.
        if (!r->inPlay_) {
            r->inPlay_ = true;
            inPlay_.push_back(r);
        }
        r->touches_.push_back(touch);
        r->seen_.push_back(touch->serial_);
    }
    Record record;
    record.touch = touch;
    records_.push_back(std::move(record));
    Event event = makeEvent(time);
    deliverToRecognizers(records_.back(), Touch::Phase::Began, event);
    // Looked up again because a recognizer callback may have cancelled this id, in which case the
    // view gets nothing.
    if (Record* rec = find(id)) viewPhase(*rec, Touch::Phase::Began, event);
    afterChange();
}

void TouchDispatcher::touchMoved(int id, Point screenPoint, double time) {
    Record* rec = find(id);
    if (!rec) return;
    Touch& t = *rec->touch;
    Point p = t.window_->convertPointFromScreen(screenPoint);
    // Every move shifts the old location into previous_, so previousLocationInView gives the step
    // just taken.
    t.previous_ = t.location_;
    t.location_ = p;
    t.phase_ = Touch::Phase::Moved;
    t.timestamp_ = time;
    Event event = makeEvent(time);
    deliverToRecognizers(*rec, Touch::Phase::Moved, event);
    if ((rec = find(id))) viewPhase(*rec, Touch::Phase::Moved, event);
    afterChange();
}

void TouchDispatcher::touchEnded(int id, Point screenPoint, double time) {
    Record* rec = find(id);
    if (!rec) return;
    Touch& t = *rec->touch;
    Point p = t.window_->convertPointFromScreen(screenPoint);
    // previous_ changes only if the lift point differs, so a lift at the last moved point keeps
    // that move's step instead of a zero one.
    if (!(p == t.location_)) t.previous_ = t.location_;
    t.location_ = p;
    t.phase_ = Touch::Phase::Ended;
    t.timestamp_ = time;
    rec->finished = true;
    // This lift becomes the reference for the next touch's tapCount; a cancelled touch never
    // updates it.
    lastTapTime_ = time;
    lastTapPoint_ = screenPoint;
    lastTapCount_ = t.tapCount_;
    TouchPtr keep = rec->touch;
    Event event = makeEvent(time);
    // rec is valid up to here; the view delivery below finds the record by Touch pointer, since
    // find skips finished records and callbacks may have changed records_.
    size_t index = static_cast<size_t>(rec - records_.data());
    deliverToRecognizers(records_[index], Touch::Phase::Ended, event);
    for (Record& r : records_)
        if (r.touch == keep) {
            viewPhase(r, Touch::Phase::Ended, event);
            break;
        }
    afterChange();
}

void TouchDispatcher::touchCancelled(int id, double time) {
    Record* rec = find(id);
    if (!rec) return;
    rec->touch->phase_ = Touch::Phase::Cancelled;
    rec->touch->timestamp_ = time;
    rec->finished = true;
    TouchPtr keep = rec->touch;
    Event event = makeEvent(time);
    deliverToRecognizers(*rec, Touch::Phase::Cancelled, event);
    for (Record& r : records_)
        if (r.touch == keep) {
            // Held phases are dropped; the view gets Cancelled only if no recognizer already
            // cancelled it, and deliverToView skips a view that never began.
            r.held.clear();
            if (!r.viewCancelled && !r.viewDone) deliverToView(r, Touch::Phase::Cancelled, event);
            r.viewDone = true;
            break;
        }
    afterChange();
}

void TouchDispatcher::cancelAll(double time) {
    // Ids are gathered first because each touchCancelled can erase records through afterChange.
    std::vector<int> ids;
    for (Record& r : records_)
        if (!r.finished) ids.push_back(r.touch->id_);
    for (int id : ids) touchCancelled(id, time);
}

bool TouchDispatcher::syntheticTap(Window& window, Point windowPoint) {
    constexpr int kSyntheticId = 1 << 20;
    Point sp = window.convertPointToScreen(windowPoint);
    double now = dispatch::Clock::now();
    size_t before = records_.size();
    touchBegan(kSyntheticId, sp, now);
    // A hit shows as a new record; find also covers afterChange removing another record in the
    // same call and leaving the size unchanged. Press and lift share one time, so the tap lasts
    // zero seconds.
    bool hit = records_.size() > before || find(kSyntheticId);
    touchEnded(kSyntheticId, sp, now);
    return hit;
}

// ---------------------------------------------------------------- delivery

void TouchDispatcher::deliverToRecognizers(Record& rec, Touch::Phase phase, const Event& event) {
    TouchPtr touch = rec.touch;  // `rec` may move while recognizers run
    TouchSet set{touch};
    // While delivering_ is positive, resolve and afterChange return at once, so a recognizer
    // asking to recognize mid-delivery is settled after all have seen the phase.
    ++delivering_;
    // A copy, since a callback may detach a recognizer and erase it from recognizers_.
    for (auto& r : std::vector<std::shared_ptr<GestureRecognizer>>(touch->recognizers_)) {
        if (!r->enabled_ || !r->view_ || !active(r->state_)) continue;
        if (std::find(r->touches_.begin(), r->touches_.end(), touch) == r->touches_.end()) continue;
        r->lastLocation_ = touch->location_;
        switch (phase) {
            case Touch::Phase::Began: r->touchesBegan(set, event); break;
            case Touch::Phase::Moved: r->touchesMoved(set, event); break;
            case Touch::Phase::Ended: r->touchesEnded(set, event); break;
            case Touch::Phase::Cancelled: r->touchesCancelled(set, event); break;
            default: break;
        }
    }
    --delivering_;
    // The touch leaves touches_ once it lifts or is cancelled, but stays in seen_ until the
    // recognizer is reset.
    if (phase == Touch::Phase::Ended || phase == Touch::Phase::Cancelled) {
        for (auto& r : touch->recognizers_) {
            auto& ts = r->touches_;
            ts.erase(std::remove(ts.begin(), ts.end(), touch), ts.end());
        }
    }
    resolve();
}

// A phase is held while a recognizer still in Possible has seen this touch and delays it: Began
// and Moved only until the view has begun, Ended under delaysTouchesEnded. Recognizers that failed
// or recognized never gate.
bool TouchDispatcher::gated(const Record& rec, Touch::Phase phase) const {
    for (auto& r : rec.touch->recognizers_) {
        if (!r->inPlay_ || !r->enabled_ || r->state_ != State::Possible) continue;
        if (std::find(r->seen_.begin(), r->seen_.end(), rec.touch->serial_) == r->seen_.end()) continue;
        if ((phase == Touch::Phase::Began || phase == Touch::Phase::Moved) && !rec.viewBegan &&
            r->delaysTouchesBegan_)
            return true;
        if (phase == Touch::Phase::Ended && r->delaysTouchesEnded_) return true;
    }
    return false;
}

void TouchDispatcher::viewPhase(Record& rec, Touch::Phase phase, const Event& event) {
    if (rec.viewCancelled || rec.viewDone) return;
    // Once anything is held, later phases queue behind it even if not gated, keeping the view's
    // order Began, Moved, Ended.
    if (!rec.held.empty() || gated(rec, phase)) {
        // Consecutive held moves collapse into one, since the view reads the touch's current
        // location when the move is finally delivered.
        if (phase == Touch::Phase::Moved && !rec.held.empty() && rec.held.back() == Touch::Phase::Moved) return;
        rec.held.push_back(phase);
        return;
    }
    deliverToView(rec, phase, event);
}

void TouchDispatcher::deliverToView(Record& rec, Touch::Phase phase, const Event& event) {
    TouchPtr touch = rec.touch;
    View* v = touch->view();
    if (!v) return;
    auto keepView = v->sharedView();
    TouchSet set{touch};
    // Restored afterwards so recognizers and later events still see the touch's real phase.
    Touch::Phase current = touch->phase_;
    touch->phase_ = phase;  // a delayed delivery reports the phase it stands for
    switch (phase) {
        case Touch::Phase::Began:
            rec.viewBegan = true;
            v->touchesBegan(set, event);
            break;
        case Touch::Phase::Moved:
            // Moved, Ended and Cancelled reach the view only after a Began did; Ended and
            // Cancelled set viewDone either way, so nothing more is sent.
            if (rec.viewBegan) v->touchesMoved(set, event);
            break;
        case Touch::Phase::Ended:
            rec.viewDone = true;
            if (rec.viewBegan) v->touchesEnded(set, event);
            break;
        case Touch::Phase::Cancelled:
            rec.viewDone = true;
            if (rec.viewBegan) v->touchesCancelled(set, event);
            break;
        default: break;
    }
    touch->phase_ = current;
}

void TouchDispatcher::flushHeld() {
    for (size_t i = 0; i < records_.size(); ++i) {
        // The size is rechecked and the record fetched again each pass because a view callback can
        // change records_; a gated front phase stops this record's queue until a later
        // afterChange.
        while (i < records_.size() && !records_[i].held.empty()) {
            Record& rec = records_[i];
            if (rec.viewCancelled) {
                rec.held.clear();
                break;
            }
            Touch::Phase p = rec.held.front();
            if (gated(rec, p)) break;
            rec.held.erase(rec.held.begin());
            // Each delayed phase gets a fresh event stamped now, not the time of the input that
            // produced it.
            deliverToView(rec, p, makeEvent(dispatch::Clock::now()));
        }
    }
}

// ---------------------------------------------------------------- arbitration

std::vector<GestureRecognizer*> TouchDispatcher::requirementsOf(GestureRecognizer& r) const {
    // The recognizers r must wait on: explicit requirements still alive, and any other in-play one
    // named by either side's requirement hooks or delegates.
    std::vector<GestureRecognizer*> out;
    for (auto& w : r.requiredToFail_)
        if (auto s = w.lock()) out.push_back(s.get());
    auto rd = r.delegate();
    for (auto& o : inPlay_) {
        if (o.get() == &r) continue;
        auto od = o->delegate();
        if (r.shouldRequireFailureOf(*o) || o->shouldBeRequiredToFailBy(r) ||
            (rd && rd->shouldRequireFailureOf(r, *o)) || (od && od->shouldBeRequiredToFailBy(*o, r)))
            out.push_back(o.get());
    }
    return out;
}

// Shared means a serial in common in seen_, so touches already lifted still count.
bool TouchDispatcher::sharesTouches(const GestureRecognizer& a, const GestureRecognizer& b) const {
    for (uint64_t s : a.seen_)
        if (std::find(b.seen_.begin(), b.seen_.end(), s) != b.seen_.end()) return true;
    return false;
}

// decided is false only while a required recognizer is still Possible. r fails if a requirement
// was recognized, if a non-simultaneous running or ended recognizer sharing touches can prevent
// it, or on a veto from its delegate, itself or the hit view.
bool TouchDispatcher::evaluate(GestureRecognizer& r, bool& decided) {
    decided = true;
    if (!r.enabled_ || !r.view_) return false;
    for (GestureRecognizer* f : requirementsOf(r)) {
        if (!f->inPlay_ || f->state_ == State::Failed) continue;
        if (f->state_ == State::Possible) {
            decided = false;  // wait for it to fail or be recognized
            return false;
        }
        return false;  // it was recognized: this one fails
    }
    for (auto& o : inPlay_) {
        if (o.get() == &r || !recognizedState(o->state_) || o->state_ == State::Cancelled) continue;
        if (!sharesTouches(r, *o) || GestureRecognizer::simultaneous(r, *o)) continue;
        if (o->canPrevent(r) && r.canBePreventedBy(*o)) return false;
    }
    if (auto d = r.delegate(); d && !d->gestureRecognizerShouldBegin(r)) return false;
    if (!r.shouldBegin()) return false;
    // The hit view is the view of the first remaining record r saw; once all those records are
    // removed, no view is asked.
    View* hitView = nullptr;
    for (const Record& rec : records_)
        if (std::find(r.seen_.begin(), r.seen_.end(), rec.touch->serial_) != r.seen_.end()) {
            hitView = rec.touch->view();
            break;
        }
    if (hitView && !hitView->gestureRecognizerShouldBegin(r)) return false;
    return true;
}

void TouchDispatcher::recognize(GestureRecognizer& r) {
    // Holds r alive while its actions run, since a target may drop its other owners.
    auto keep = std::static_pointer_cast<GestureRecognizer>(r.shared_from_this());
    r.wantsRecognition_ = false;
    r.state_ = r.requested_;
    r.sendActions();
    // A recognizer that begins with an end already pending goes straight on to it, sending actions
    // twice, for example Began then Ended.
    if (r.state_ == State::Began && r.pendingEnd_ != State::Possible) {
        r.state_ = r.pendingEnd_;
        r.pendingEnd_ = State::Possible;
        r.sendActions();
    }
    // A copy, since the actions below may change inPlay_. Recognizers sharing touches that r
    // prevents fail if still Possible, or are cancelled with an action if running; ended ones are
    // left alone.
    for (auto& o : std::vector<std::shared_ptr<GestureRecognizer>>(inPlay_)) {
        if (o.get() == &r || !sharesTouches(r, *o) || GestureRecognizer::simultaneous(r, *o)) continue;
        if (!(r.canPrevent(*o) && o->canBePreventedBy(r))) continue;
        if (o->state_ == State::Possible) {
            fail(*o);
        } else if (o->state_ == State::Began || o->state_ == State::Changed) {
            o->state_ = State::Cancelled;
            o->sendActions();
        }
    }
    if (r.cancelsTouchesInView_) cancelViewTouches(r);
}

// Only a Possible recognizer becomes Failed; any other keeps its state but loses its pending
// request and end.
void TouchDispatcher::fail(GestureRecognizer& r) {
    r.wantsRecognition_ = false;
    r.pendingEnd_ = State::Possible;
    if (r.state_ == State::Possible) r.state_ = State::Failed;
}

// Each touch r saw is cancelled in its view once: held phases go, Cancelled is sent only if the
// view began and has not finished, and viewCancelled blocks further delivery.
void TouchDispatcher::cancelViewTouches(GestureRecognizer& r) {
    for (size_t i = 0; i < records_.size(); ++i) {
        Record& rec = records_[i];
        if (std::find(r.seen_.begin(), r.seen_.end(), rec.touch->serial_) == r.seen_.end()) continue;
        if (rec.viewCancelled) continue;
        rec.viewCancelled = true;
        rec.held.clear();
        if (rec.viewBegan && !rec.viewDone) {
            Event event = makeEvent(dispatch::Clock::now());
            // Indexed again because the view callback may change records_.
            deliverToView(records_[i], Touch::Phase::Cancelled, event);
        }
        records_[i].viewDone = true;
    }
}

void TouchDispatcher::resolve() {
    // Nested calls return at once; the loop already running picks up their requests in its next
    // round.
    if (delivering_ > 0 || resolving_) return;
    resolving_ = true;
    // Each round settles at most one candidate and then gathers candidates again, since one
    // recognition or failure changes others; at most 1000 rounds run.
    for (int guard = 0; guard < 1000; ++guard) {
        std::vector<std::shared_ptr<GestureRecognizer>> candidates;
        for (auto& r : inPlay_)
            if (r->wantsRecognition_) candidates.push_back(r);
        if (candidates.empty()) break;
        // One that another candidate may prevent (and cannot prevent back) goes after it,
        // so a double tap wins over a single tap finishing on the same lift.
        const auto all = candidates;  // the partition below moves elements around
        // Example: single tap S and double tap D both want recognition; if D can prevent S but not
        // the reverse, S is beaten, D is tried first, and recognize(D) fails S.
        auto beaten = [&](GestureRecognizer& a) {
            for (auto& b : all) {
                if (b.get() == &a || GestureRecognizer::simultaneous(a, *b)) continue;
                bool bPreventsA = b->canPrevent(a) && a.canBePreventedBy(*b);
                bool aPreventsB = a.canPrevent(*b) && b->canBePreventedBy(a);
                if (bPreventsA && !aPreventsB) return true;
            }
            return false;
        };
        std::stable_partition(candidates.begin(), candidates.end(), [&](auto& c) { return !beaten(*c); });
        bool progressed = false;
        for (auto& c : candidates) {
            if (!c->wantsRecognition_) continue;
            bool decided = false;
            bool ok = evaluate(*c, decided);
            // Undecided candidates are passed over; if every candidate is undecided the loop ends
            // and they wait for a later afterChange.
            if (!decided) continue;
            if (ok)
                recognize(*c);
            else
                fail(*c);
            progressed = true;
            break;
        }
        if (!progressed) break;
    }
    resolving_ = false;
}

// Takes out of play each detached recognizer and each that ended, was cancelled or failed with no
// touch held and no request outstanding, then sets it back to Possible. A Possible one with no
// touches stays in play.
void TouchDispatcher::resetFinished() {
    for (auto& r : std::vector<std::shared_ptr<GestureRecognizer>>(inPlay_)) {
        bool detached = !r->view_;
        bool terminal = r->state_ == State::Ended || r->state_ == State::Cancelled || r->state_ == State::Failed;
        if (!detached && !(terminal && r->touches_.empty() && !r->wantsRecognition_)) continue;
        inPlay_.erase(std::remove(inPlay_.begin(), inPlay_.end(), r), inPlay_.end());
        r->inPlay_ = false;
        r->seen_.clear();
        r->touches_.clear();
        r->wantsRecognition_ = false;
        r->pendingEnd_ = State::Possible;
        r->state_ = State::Possible;
        r->reset();
    }
}

// A record goes once it is finished, has nothing held, and its view finished, was cancelled or
// never began.
void TouchDispatcher::removeFinishedRecords() {
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [](const Record& r) {
                                      return r.finished && r.held.empty() &&
                                             (r.viewDone || r.viewCancelled || !r.viewBegan);
                                  }),
                   records_.end());
}

// resolve runs first so recognitions can cancel view touches and failures can lift gates;
// flushHeld then sends what is no longer gated; finished recognizers and records are cleared last.
void TouchDispatcher::afterChange() {
    if (delivering_ > 0 || resolving_) return;
    resolve();
    flushHeld();
    resetFinished();
    removeFinishedRecords();
}

// Adds r to inPlay_ when absent, since resolve looks for candidates only there.
void TouchDispatcher::requestRecognition(GestureRecognizer& r) {
    if (!r.inPlay_) {
        r.inPlay_ = true;
        inPlay_.push_back(std::static_pointer_cast<GestureRecognizer>(r.shared_from_this()));
    }
    afterChange();
}

void TouchDispatcher::recognizerFinished(GestureRecognizer&) { afterChange(); }

// Disabling cancels a running gesture with an action, or fails one still deciding.
void TouchDispatcher::recognizerDisabled(GestureRecognizer& r) {
    if (r.state_ == State::Began || r.state_ == State::Changed) {
        r.state_ = State::Cancelled;
        r.sendActions();
    } else if (r.state_ == State::Possible && (r.inPlay_ || r.wantsRecognition_)) {
        fail(r);
    }
    afterChange();
}

void TouchDispatcher::recognizerDetached(GestureRecognizer& r) {
    if (r.state_ == State::Began || r.state_ == State::Changed) {
        r.state_ = State::Cancelled;
        r.sendActions();
    }
    if (r.inPlay_) {
        inPlay_.erase(std::remove_if(inPlay_.begin(), inPlay_.end(), [&](auto& p) { return p.get() == &r; }),
                      inPlay_.end());
    }
    r.inPlay_ = false;
    r.wantsRecognition_ = false;
    r.touches_.clear();
    r.seen_.clear();
    r.state_ = State::Possible;
    // r also leaves every live touch's recognizer list, so later phases, gating and delivery skip
    // it.
    for (Record& rec : records_) {
        auto& list = rec.touch->recognizers_;
        list.erase(std::remove_if(list.begin(), list.end(), [&](auto& p) { return p.get() == &r; }), list.end());
    }
    afterChange();
}

// Drops every touch without telling views or recognizers; a last tap time far in the past makes
// the next touch start at tapCount 1.
void TouchDispatcher::reset() {
    records_.clear();
    for (auto& r : inPlay_) {
        r->inPlay_ = false;
        r->touches_.clear();
        r->seen_.clear();
        r->wantsRecognition_ = false;
        r->state_ = State::Possible;
    }
    inPlay_.clear();
    lastTapTime_ = -1e9;
    lastTapCount_ = 0;
}

}  // namespace ui
