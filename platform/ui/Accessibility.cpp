/*
 * Builds the accessibility element list from the view tree and keeps announcements, a
 * screen-reader flag and the focus in one process-wide state. Element lists come from a
 * depth-first walk that stops at each element and prunes hidden, transparent or elements-hidden
 * subtrees. Lookups try accessibility elements first, then any view that is not hidden. The focus
 * is held weakly and counts only while it is still among the on-screen elements; moveFocus steps
 * through that list and wraps around at either end.
 */
#include "platform/ui/Accessibility.h"

#include <algorithm>
#include <functional>
#include <memory>

#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {

struct AccessibilityState {
    std::vector<std::string> announcements;
    bool screenReader = false;
    std::weak_ptr<fnd::Object> focus;
};

AccessibilityState& state() {
    // Allocated once and never deleted, so the state stays usable during static destruction.
    static AccessibilityState* s = new AccessibilityState();
    return *s;
}

void collect(View& v, std::vector<View*>& out) {
    // An alpha of zero or below counts as invisible, just like a hidden view.
    if (v.isHidden() || v.alpha() <= 0 || v.accessibilityElementsHidden()) return;
    if (v.isAccessibilityElement()) {
        out.push_back(&v);
        return;
    }
    for (auto& s : v.subviews()) collect(*s, out);
}

View* findIn(View& v, const std::function<bool(View&)>& match, bool elementsOnly) {
    // findIn prunes only hidden views, not transparent or elements-hidden ones, so a lookup can
    // reach views that collect skips.
    if (v.isHidden()) return nullptr;
    if ((!elementsOnly || v.isAccessibilityElement()) && match(v)) return &v;
    for (auto& s : v.subviews())
        if (View* found = findIn(*s, match, elementsOnly)) return found;
    return nullptr;
}

View* findOnScreen(const std::function<bool(View&)>& match) {
    auto windows = Application::shared().windows();
    // The first pass looks only at elements across every window, front to back (the list
    // reversed); the second accepts any view. So an element in a back window wins over a plain
    // view in front.
    for (bool elementsOnly : {true, false})
        for (auto it = windows.rbegin(); it != windows.rend(); ++it)
            if (!(*it)->isHidden())
                if (View* v = findIn(**it, match, elementsOnly)) return v;
    return nullptr;
}

}  // namespace

std::vector<View*> Accessibility::elements(View& root) {
    std::vector<View*> out;
    collect(root, out);
    return out;
}

std::vector<View*> Accessibility::elementsOnScreen() {
    std::vector<View*> out;
    for (Window* w : Application::shared().windows())
        if (!w->isHidden()) collect(*w, out);
    return out;
}

View* Accessibility::findByLabel(const std::string& label) {
    return findOnScreen([&](View& v) { return v.accessibilityLabel() == label; });
}

View* Accessibility::findByIdentifier(const std::string& identifier) {
    return findOnScreen([&](View& v) { return v.accessibilityIdentifier() == identifier; });
}

View* Accessibility::findByLabel(View& root, const std::string& label) {
    auto match = [&](View& v) { return v.accessibilityLabel() == label; };
    if (View* v = findIn(root, match, true)) return v;
    return findIn(root, match, false);
}

void Accessibility::postAnnouncement(const std::string& text) {
    state().announcements.push_back(text);
    fnd::log(fnd::LogLevel::Info, "Accessibility announcement: " + text);
}

const std::vector<std::string>& Accessibility::announcements() { return state().announcements; }
void Accessibility::clearAnnouncements() { state().announcements.clear(); }

bool Accessibility::isScreenReaderRunning() { return state().screenReader; }
void Accessibility::setScreenReaderRunning(bool on) { state().screenReader = on; }

View* Accessibility::focusedElement() {
    auto obj = state().focus.lock();
    if (!obj) return nullptr;
    // The focus is only ever stored from a View in setFocusedElement, so this downcast holds.
    auto* v = static_cast<View*>(obj.get());
    // A focus that left the screen is gone.
    auto all = elementsOnScreen();
    return std::find(all.begin(), all.end(), v) != all.end() ? v : nullptr;
}

void Accessibility::setFocusedElement(View* view) {
    state().focus = view ? view->weak_from_this() : std::weak_ptr<fnd::Object>();
    // The focus ring moves with it.
    Application::shared().setNeedsRender();
}

void Accessibility::moveFocus(bool forward) {
    auto all = elementsOnScreen();
    // With no element on screen, the focus is cleared.
    if (all.empty()) return setFocusedElement(nullptr);
    View* cur = focusedElement();
    auto it = std::find(all.begin(), all.end(), cur);
    size_t index;
    // If nothing on screen is focused, forward starts at the first element and backward at the
    // last. Otherwise the index wraps: with 3 elements, forward from 2 gives (2+1)%3 = 0, and
    // backward from 0 gives (0+3−1)%3 = 2.
    if (it == all.end())
        index = forward ? 0 : all.size() - 1;
    else
        index = forward ? (static_cast<size_t>(it - all.begin()) + 1) % all.size()
                        : (static_cast<size_t>(it - all.begin()) + all.size() - 1) % all.size();
    setFocusedElement(all[index]);
}

}  // namespace ui
