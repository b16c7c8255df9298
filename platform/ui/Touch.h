#pragma once
// ui::Touch — one finger on the screen; on the desktop, the mouse while a button is held.
// The same Touch object lives from touch-down to lift-off; its phase, location and
// timestamp change as the finger moves. Locations are kept in window coordinates and
// converted on request.

#include <memory>
#include <vector>

#include "platform/ui/Geometry.h"

namespace ui {

class View;
class Window;
class GestureRecognizer;

class Touch {
public:
    enum class Phase { Began, Moved, Stationary, Ended, Cancelled };

    Phase phase() const { return phase_; }
    // Clock seconds (dispatch::Clock) of the latest change.
    double timestamp() const { return timestamp_; }
    // Taps in quick succession at about the same place: 1 for the first, 2 for the second...
    int tapCount() const { return tapCount_; }

    // The view the touch began in (the hit-tested view) and its window.
    View* view() const { return view_.get(); }
    Window* window() const { return window_.get(); }
    // Location in `view`'s coordinates; nullptr gives window coordinates.
    Point locationInView(const View* view) const;
    Point previousLocationInView(const View* view) const;

    // The recognizers that receive this touch (gathered when it began).
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }

    // Identifies the touch in injected input (the mouse is touch 0).
    int identifier() const { return id_; }

private:
    friend class TouchDispatcher;
    Phase phase_ = Phase::Began;
    double timestamp_ = 0;
    int tapCount_ = 1;
    int id_ = 0;
    uint64_t serial_ = 0;  // unique per touch in the process
    Point location_, previous_;  // window coordinates
    std::shared_ptr<View> view_;
    std::shared_ptr<Window> window_;
    std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
};

using TouchPtr = std::shared_ptr<Touch>;

// The touches of one delivery. Usually one (the mouse is one finger).
class TouchSet {
public:
    TouchSet() = default;
    explicit TouchSet(std::vector<TouchPtr> touches) : touches_(std::move(touches)) {}
    TouchSet(std::initializer_list<TouchPtr> touches) : touches_(touches) {}

    size_t size() const { return touches_.size(); }
    bool empty() const { return touches_.empty(); }
    // "Any one touch of the set": the first, or nullptr when empty.
    Touch* anyObject() const { return touches_.empty() ? nullptr : touches_.front().get(); }
    bool contains(const Touch* t) const;
    auto begin() const { return touches_.begin(); }
    auto end() const { return touches_.end(); }
    const std::vector<TouchPtr>& touches() const { return touches_; }

private:
    std::vector<TouchPtr> touches_;
};

}  // namespace ui
