#pragma once
// ui::TouchDispatcher — delivers touches: hit-tests the windows, hands each touch to the
// gesture recognizers of the hit view and its ancestors (innermost first, each view's in
// the order added), then to the hit view, and arbitrates between recognizers (exclusive
// recognition, simultaneity, failure requirements, cancelling or delaying the view's
// touches). Input comes from the display host (the mouse is touch 0) or from tests
// (InputSimulator); both give screen coordinates in points and clock timestamps.
// One per process, main thread only.

#include <memory>
#include <vector>

#include "platform/ui/Event.h"
#include "platform/ui/GestureRecognizer.h"

namespace ui {

class Window;

class TouchDispatcher {
public:
    static TouchDispatcher& shared();

    // Touch input. `id` tells simultaneous touches apart; `time` is clock seconds.
    // A touch that hits no window is ignored until it ends.
    void touchBegan(int id, Point screenPoint, double time);
    void touchMoved(int id, Point screenPoint, double time);
    void touchEnded(int id, Point screenPoint, double time);
    void touchCancelled(int id, double time);
    // Cancels every touch in progress (the window lost the mouse, the app went inactive).
    void cancelAll(double time);
    bool hasActiveTouches() const { return !records_.empty(); }

    // A tap (down and up at once) at a point of `window`; false when nothing was hit.
    bool syntheticTap(Window& window, Point windowPoint);

    // --- for recognizers and views
    void requestRecognition(GestureRecognizer& r);
    void recognizerFinished(GestureRecognizer& r);  // failed, ended or cancelled on its own
    void recognizerDetached(GestureRecognizer& r);   // removed from its view / destroyed
    void recognizerDisabled(GestureRecognizer& r);

    // Forgets everything (tests).
    void reset();

private:
    TouchDispatcher() = default;

    struct Record {
        TouchPtr touch;
        std::vector<Touch::Phase> held;  // view deliveries waiting for recognizers
        bool viewBegan = false;          // touchesBegan reached the view
        bool viewDone = false;           // the view saw the end (ended or cancelled)
        bool viewCancelled = false;      // a recognizer took the touch from the view
        bool finished = false;           // the finger is up
    };

    Record* find(int id);
    void deliverToRecognizers(Record& rec, Touch::Phase phase, const Event& event);
    void deliverToView(Record& rec, Touch::Phase phase, const Event& event);
    void viewPhase(Record& rec, Touch::Phase phase, const Event& event);
    bool gated(const Record& rec, Touch::Phase phase) const;
    void flushHeld();
    void resolve();
    bool evaluate(GestureRecognizer& r, bool& decided);
    void recognize(GestureRecognizer& r);
    void fail(GestureRecognizer& r);
    void cancelViewTouches(GestureRecognizer& r);
    void afterChange();
    void resetFinished();
    void removeFinishedRecords();
    Event makeEvent(double time) const;
    std::vector<GestureRecognizer*> requirementsOf(GestureRecognizer& r) const;
    bool sharesTouches(const GestureRecognizer& a, const GestureRecognizer& b) const;

    std::vector<Record> records_;
    std::vector<std::shared_ptr<GestureRecognizer>> inPlay_;
    int delivering_ = 0;
    bool resolving_ = false;
    // For tap counts.
    double lastTapTime_ = -1e9;
    Point lastTapPoint_;
    int lastTapCount_ = 0;
};

}  // namespace ui
