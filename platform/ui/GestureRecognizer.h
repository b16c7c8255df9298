#pragma once
// ui::GestureRecognizer — turns the touches of a view into a gesture with a state machine:
//
//   Possible ─► Began ─► Changed* ─► Ended | Cancelled        (continuous: pan, long press)
//   Possible ─► Ended ("recognized")                           (discrete: tap, swipe)
//   Possible ─► Failed
//
// Actions run on Began, Changed, Ended and Cancelled. A recognizer receives the touches
// that begin in its view or a subview (before the view does) and, once it leaves
// Possible for good, is reset to Possible when all its touches have ended.
//
// Recognition is exclusive: when one recognizer begins or is recognized, the others on
// the same touches fail (or are cancelled), unless a delegate allows the two to recognize
// simultaneously, or canPrevent/canBePreventedBy say otherwise (a tap needing more taps
// is not prevented by one needing fewer, so a single-tap and a double-tap recognizer both
// fire on a double tap, the single one first). requireToFail(other) holds this recognizer
// back until `other` has failed; if `other` is recognized this one fails.
//
// Subclasses implement the touch hooks and call setState(); setting Began or Ended from
// Possible asks for recognition, which the rules above may refuse (the state then becomes
// Failed) or defer (it stays Possible until the recognizers it waits for have failed).
// Main thread only.

#include <functional>
#include <memory>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/ui/Event.h"
#include "platform/ui/Geometry.h"

namespace ui {

class View;
class GestureRecognizer;
class TouchDispatcher;

class GestureRecognizerDelegate {
public:
    virtual ~GestureRecognizerDelegate() = default;
    // Asked when the recognizer is about to leave Possible; false makes it fail.
    virtual bool gestureRecognizerShouldBegin(GestureRecognizer&) { return true; }
    // Either delegate answering true lets the two recognize at the same time.
    virtual bool shouldRecognizeSimultaneously(GestureRecognizer&, GestureRecognizer& /*other*/) { return false; }
    virtual bool shouldRequireFailureOf(GestureRecognizer&, GestureRecognizer& /*other*/) { return false; }
    virtual bool shouldBeRequiredToFailBy(GestureRecognizer&, GestureRecognizer& /*other*/) { return false; }
    // False keeps the touch from the recognizer altogether.
    virtual bool shouldReceiveTouch(GestureRecognizer&, const Touch&) { return true; }
};

class GestureRecognizer : public fnd::Object {
public:
    // The numbers are the platform's (1 began ... 5 failed).
    enum class State { Possible = 0, Began = 1, Changed = 2, Ended = 3, Cancelled = 4, Failed = 5 };
    static constexpr State Recognized = State::Ended;
    using Action = std::function<void(GestureRecognizer&)>;

    GestureRecognizer() = default;
    explicit GestureRecognizer(Action action);
    ~GestureRecognizer() override;

    // Returns an id for removeAction.
    size_t addAction(Action action);
    void removeAction(size_t id);
    void removeAllActions() { actions_.clear(); }

    State state() const { return state_; }
    View* view() const { return view_; }

    bool isEnabled() const { return enabled_; }
    // Disabling cancels a gesture in progress (fails one still possible).
    void setEnabled(bool enabled);
    bool cancelsTouchesInView() const { return cancelsTouchesInView_; }
    void setCancelsTouchesInView(bool on) { cancelsTouchesInView_ = on; }
    bool delaysTouchesBegan() const { return delaysTouchesBegan_; }
    void setDelaysTouchesBegan(bool on) { delaysTouchesBegan_ = on; }
    bool delaysTouchesEnded() const { return delaysTouchesEnded_; }
    void setDelaysTouchesEnded(bool on) { delaysTouchesEnded_ = on; }

    std::shared_ptr<GestureRecognizerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<GestureRecognizerDelegate> d) { delegate_ = std::move(d); }

    // This recognizer waits for `other` to fail before it may be recognized.
    void requireToFail(const std::shared_ptr<GestureRecognizer>& other);
    bool requiresToFail(const GestureRecognizer& other) const;

    // Centroid of the tracked touches in `view` (nullptr: window); after the touches
    // ended, where they were last.
    virtual Point locationInView(const View* view) const;
    size_t numberOfTouches() const { return touches_.size(); }
    Point locationOfTouch(size_t index, const View* view) const;
    const std::vector<TouchPtr>& touches() const { return touches_; }

    // --- for subclasses
    virtual void touchesBegan(const TouchSet& touches, const Event& event);
    virtual void touchesMoved(const TouchSet& touches, const Event& event);
    virtual void touchesEnded(const TouchSet& touches, const Event& event);
    virtual void touchesCancelled(const TouchSet& touches, const Event& event);
    // Called when the recognizer returns to Possible; clear gesture state here.
    virtual void reset();
    // Asked (after the delegate) when the recognizer is about to leave Possible.
    virtual bool shouldBegin() { return true; }
    virtual bool canPrevent(const GestureRecognizer& other) const;
    virtual bool canBePreventedBy(const GestureRecognizer& other) const;
    virtual bool shouldRequireFailureOf(const GestureRecognizer& other) const;
    virtual bool shouldBeRequiredToFailBy(const GestureRecognizer& other) const;

    // Whether the two may recognize together (either delegate says so).
    static bool simultaneous(GestureRecognizer& a, GestureRecognizer& b);

protected:
    void setState(State s);

private:
    friend class View;
    friend class TouchDispatcher;
    void sendActions();

    State state_ = State::Possible;
    View* view_ = nullptr;
    bool enabled_ = true;
    bool cancelsTouchesInView_ = true;
    bool delaysTouchesBegan_ = false;
    bool delaysTouchesEnded_ = true;
    std::weak_ptr<GestureRecognizerDelegate> delegate_;
    std::vector<std::pair<size_t, Action>> actions_;
    size_t nextActionId_ = 1;
    std::vector<std::weak_ptr<GestureRecognizer>> requiredToFail_;
    std::vector<TouchPtr> touches_;
    Point lastLocation_;            // window coordinates, kept after the touches end
    bool inPlay_ = false;           // has taken part in the current touch sequence
    std::vector<uint64_t> seen_;    // serials of the touches it received in this sequence
    bool wantsRecognition_ = false; // asked to leave Possible; the dispatcher decides
    State requested_ = State::Possible;
    State pendingEnd_ = State::Possible;  // ended/cancelled while recognition was pending
};

}  // namespace ui
