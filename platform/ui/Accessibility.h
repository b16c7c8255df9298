#pragma once
// ui::Accessibility — the element list assistive technology sees, built from the
// accessibility properties stored on views, plus announcements and the keyboard focus
// that stands in for a screen reader's cursor. Tests find elements by label or identifier.
//
// Elements: visible views marked isAccessibilityElement, in tree order (back to front,
// windows back to front). An element's subviews are not searched further; views whose
// accessibilityElementsHidden is set are skipped with their subtree.

#include <cstdint>
#include <string>
#include <vector>

namespace ui {

class View;

// Trait bits (a mask on View::accessibilityTraits).
enum AccessibilityTrait : uint64_t {
    TraitNone = 0,
    TraitButton = 1ull << 0,
    TraitLink = 1ull << 1,
    TraitImage = 1ull << 2,
    TraitSelected = 1ull << 3,
    TraitPlaysSound = 1ull << 4,
    TraitKeyboardKey = 1ull << 5,
    TraitStaticText = 1ull << 6,
    TraitSummaryElement = 1ull << 7,
    TraitNotEnabled = 1ull << 8,
    TraitUpdatesFrequently = 1ull << 9,
    TraitSearchField = 1ull << 10,
    TraitStartsMediaSession = 1ull << 11,
    TraitAdjustable = 1ull << 12,
    TraitAllowsDirectInteraction = 1ull << 13,
    TraitCausesPageTurn = 1ull << 14,
    TraitHeader = 1ull << 16,
};

class Accessibility {
public:
    // Elements under `root` (see above).
    static std::vector<View*> elements(View& root);
    // Elements of every visible window, back to front.
    static std::vector<View*> elementsOnScreen();
    // The first element (or, failing that, any visible view) with this label / identifier.
    static View* findByLabel(const std::string& label);
    static View* findByIdentifier(const std::string& identifier);
    static View* findByLabel(View& root, const std::string& label);

    // Speaks (logs) and records an announcement.
    static void postAnnouncement(const std::string& text);
    static const std::vector<std::string>& announcements();
    static void clearAnnouncements();

    // Whether a screen reader is running (set by the host or by tests).
    static bool isScreenReaderRunning();
    static void setScreenReaderRunning(bool on);

    // The keyboard's accessibility focus: Tab steps through elementsOnScreen().
    static View* focusedElement();
    static void setFocusedElement(View* view);
    static void moveFocus(bool forward);
};

}  // namespace ui
