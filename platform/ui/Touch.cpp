/*
 * Converts a touch's stored window-coordinate locations into a given view's coordinates, and finds
 * a touch in a set.
 */
#include "platform/ui/Touch.h"

#include <algorithm>

#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui {

Point Touch::locationInView(const View* view) const {
    if (!view) return location_;
    return view->convertPointFrom(location_, window_.get());
}

Point Touch::previousLocationInView(const View* view) const {
    if (!view) return previous_;
    return view->convertPointFrom(previous_, window_.get());
}

// Compares pointers only, so a different Touch object with equal values is not found.
bool TouchSet::contains(const Touch* t) const {
    return std::any_of(touches_.begin(), touches_.end(), [t](const TouchPtr& p) { return p.get() == t; });
}

}  // namespace ui
