/*
 * Stores a bar button's title or image, style, tint, enabled flag and action. Each setter defined
 * here stores the value, then calls changed(), which asks the hosting view to lay out again if it
 * still exists. trigger runs the action only while the item is enabled and has an action.
 */
#include "platform/ui/BarButtonItem.h"

#include "platform/ui/View.h"

namespace ui {

BarButtonItem::BarButtonItem(std::string title, Style style, Action action)
    : title_(std::move(title)), style_(style), action_(std::move(action)) {}

BarButtonItem::BarButtonItem(ImagePtr image, Style style, Action action)
    : image_(std::move(image)), style_(style), action_(std::move(action)) {}

// System items map to fixed English titles; Done and Save use the Done style. The trailing nullptr
// is reached only for a value outside the enum.
std::shared_ptr<BarButtonItem> BarButtonItem::system(SystemItem item, Action action) {
    switch (item) {
        case SystemItem::Done: return std::make_shared<BarButtonItem>("Done", Style::Done, std::move(action));
        case SystemItem::Cancel: return std::make_shared<BarButtonItem>("Cancel", Style::Plain, std::move(action));
        case SystemItem::Save: return std::make_shared<BarButtonItem>("Save", Style::Done, std::move(action));
        case SystemItem::Edit: return std::make_shared<BarButtonItem>("Edit", Style::Plain, std::move(action));
        case SystemItem::Add: return std::make_shared<BarButtonItem>("+", Style::Plain, std::move(action));
    }
    return nullptr;
}

void BarButtonItem::changed() {
    // The host is weak: with no host, or one already destroyed, the change is only stored.
    if (auto host = host_.lock()) host->setNeedsLayout();
}

void BarButtonItem::setTitle(std::string title) {
    title_ = std::move(title);
    changed();
}

void BarButtonItem::setImage(ImagePtr image) {
    image_ = std::move(image);
    changed();
}

void BarButtonItem::setStyle(Style style) {
    style_ = style;
    changed();
}

void BarButtonItem::setTintColor(std::optional<Color> c) {
    tint_ = c;
    changed();
}

void BarButtonItem::setEnabled(bool on) {
    enabled_ = on;
    changed();
}

void BarButtonItem::trigger() {
    if (!enabled_ || !action_) return;
    // keep holds the item alive and the action is run from a copy, so the action may release the
    // item or call setAction without destroying the function still running.
    auto keep = shared_from_this();
    Action action = action_;
    action(*this);
}

}  // namespace ui
