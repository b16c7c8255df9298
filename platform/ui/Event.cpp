/*
 * Keeps those of the event's touches whose view is the given view or one inside it.
 */
#include "platform/ui/Event.h"

#include "platform/ui/View.h"

namespace ui {

TouchSet Event::touchesForView(const View* view) const {
    std::vector<TouchPtr> out;
    for (const TouchPtr& t : all_)
        if (t->view() && t->view()->isDescendantOf(view)) out.push_back(t);
    return TouchSet(std::move(out));
}

}  // namespace ui
