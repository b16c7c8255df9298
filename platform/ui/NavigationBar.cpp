/*
 * Lays out and draws a navigation bar from a stack of NavigationItems: the top item supplies the
 * title and side buttons, and the item under it names the back button. Items report their own
 * changes through setHost, which makes them mark the bar for layout. layoutSubviews compares a
 * signature of everything the button views depend on with the one it last built from, recreates
 * those views only when the two differ, and then places the buttons and the title on every pass.
 * The back button asks the delegate before popping and tells it afterwards.
 */
#include "platform/ui/NavigationBar.h"

#include <algorithm>

#include "platform/foundation/Log.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Button.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationItem.h"

namespace ui {

namespace {

constexpr double kSideMargin = 8;
constexpr double kItemSpacing = 8;

// Copies the item's image, title, style weight, tint, enabled state and accessibility label onto a
// new system button. The action keeps only a weak reference, so the button never keeps the item
// alive, and a tap after the item is gone does nothing.
std::shared_ptr<Button> makeBarButton(const std::shared_ptr<BarButtonItem>& item) {
    auto b = std::make_shared<Button>(Button::Type::System);
    if (item->image()) b->setImage(item->image());
    if (!item->title().empty()) b->setTitle(item->title());
    b->titleLabel().setFont(Font::system(17, item->style() == BarButtonItem::Style::Done ? Font::Weight::Semibold
                                                                                         : Font::Weight::Regular));
    if (item->tintColor()) b->setTintColor(item->tintColor());
    b->setEnabled(item->isEnabled());
    if (!item->accessibilityLabel().empty()) b->setAccessibilityLabel(item->accessibilityLabel());
    b->setContentEdgeInsets({0, 4, 0, 4});
    std::weak_ptr<BarButtonItem> weak = item;
    b->addTarget(TouchUpInside, [weak](Control&) {
        if (auto i = weak.lock()) i->trigger();
    });
    return b;
}

}  // namespace

// Without a frame the bar starts 320 wide and kHeight tall.
NavigationBar::NavigationBar() : NavigationBar(Rect{0, 0, 320, kHeight}) {}

// The title label is made once and kept for the bar's whole life; a title view, when an item has
// one, is shown in its place.
NavigationBar::NavigationBar(const Rect& frame) : View(frame) {
    title_ = std::make_shared<Label>();
    title_->setFont(titleFont_);
    title_->setTextAlignment(TextAlignment::Center);
    title_->setTextColor(titleColor());
    title_->setAccessibilityTraits(TraitHeader);
    addSubview(title_);
}

// Gives the item the bar as its host, so the item's setters call setNeedsLayout here. The bar must
// already be owned by a shared_ptr for shared_from_this to work.
void NavigationBar::attach(NavigationItem& item) { item.setHost(std::static_pointer_cast<View>(shared_from_this())); }

void NavigationBar::setItems(std::vector<std::shared_ptr<NavigationItem>> items) {
    items_ = std::move(items);
    for (auto& i : items_) attach(*i);
    setNeedsLayout();
}

void NavigationBar::pushItem(std::shared_ptr<NavigationItem> item) {
    // A null item is ignored.
    if (!item) return;
    attach(*item);
    items_.push_back(std::move(item));
    setNeedsLayout();
}

// Clears the popped item's host, so later edits to it no longer relayout this bar. An empty stack
// returns null.
std::shared_ptr<NavigationItem> NavigationBar::popItem() {
    if (items_.empty()) return nullptr;
    auto top = items_.back();
    items_.pop_back();
    top->setHost({});
    setNeedsLayout();
    return top;
}

void NavigationBar::setDelegate(std::weak_ptr<NavigationBarDelegate> d) {
    delegate_ = std::move(d);
    setNeedsDisplay();
}

BarPosition NavigationBar::barPosition() {
    auto d = delegate();
    return d ? d->positionForBar(*this) : BarPosition::Any;
}

void NavigationBar::setBarStyle(BarStyle s) {
    style_ = s;
    title_->setTextColor(titleColor());
    setNeedsDisplay();
}

void NavigationBar::setBarTintColor(std::optional<Color> c) {
    barTint_ = c;
    setNeedsDisplay();
}

void NavigationBar::setTranslucent(bool on) {
    translucent_ = on;
    setNeedsDisplay();
}

// An explicit title colour wins. Otherwise the text is white on the Black style and black on any
// other.
Color NavigationBar::titleColor() const {
    if (titleColor_) return *titleColor_;
    return style_ == BarStyle::Black ? Color::white() : Color::black();
}

void NavigationBar::setTitleColor(std::optional<Color> c) {
    titleColor_ = c;
    title_->setTextColor(titleColor());
}

void NavigationBar::setTitleFont(const Font& f) {
    titleFont_ = f;
    title_->setFont(f);
    setNeedsLayout();
}

// Emptying built_ makes the next layout rebuild every button, which picks up the new tint.
void NavigationBar::tintColorDidChange() {
    built_.clear();
    setNeedsLayout();
}

// The height is always kHeight; the width is whatever was offered.
Size NavigationBar::sizeThatFits(Size size) const { return {size.width, kHeight}; }

// For each bar button item in a list the key records its address, title, image address, style,
// enabled flag and whether it has a tint, and a "/" ends each list. The top item's title view and
// hidesBackButton come next, then "<" and the back title when there is an item underneath. An
// empty stack gives "". The title text is left out because layout sets it on every pass.
std::string NavigationBar::signature() const {
    std::string s;
    auto add = [&](const std::vector<std::shared_ptr<BarButtonItem>>& list) {
        for (auto& i : list)
            s += fnd::format("%p|%s|%p|%d|%d|%d;", static_cast<const void*>(i.get()), i->title().c_str(),
                             static_cast<const void*>(i->image().get()), int(i->style()), int(i->isEnabled()),
                             int(i->tintColor().has_value()));
        s += "/";
    };
    NavigationItem* top = topItem();
    if (top) {
        add(top->leftBarButtonItems());
        add(top->rightBarButtonItems());
        s += fnd::format("%p|%d", static_cast<const void*>(top->titleView().get()), int(top->hidesBackButton()));
    }
    if (NavigationItem* b = backItem()) s += "<" + b->backButtonTitle();
    return s;
}

// Tears down all button and title views and then recreates them from the current top item. Each
// bar button item also gets the bar as its host. With no top item the bar is left empty.
void NavigationBar::rebuild() {
    for (auto& b : left_) b->removeFromSuperview();
    for (auto& b : right_) b->removeFromSuperview();
    if (back_) back_->removeFromSuperview();
    if (titleView_) titleView_->removeFromSuperview();
    left_.clear();
    right_.clear();
    back_.reset();
    titleView_.reset();
    NavigationItem* top = topItem();
    if (!top) return;
    auto hostSelf = std::static_pointer_cast<View>(shared_from_this());
    for (auto& i : top->leftBarButtonItems()) {
        i->setHost(hostSelf);
        left_.push_back(makeBarButton(i));
        addSubview(left_.back());
    }
    for (auto& i : top->rightBarButtonItems()) {
        i->setHost(hostSelf);
        right_.push_back(makeBarButton(i));
        addSubview(right_.back());
    }
    // The back button appears only when there is an item underneath, the top item has no left
    // buttons and does not hide it. It falls back to "Back" when the item underneath has no title.
    if (NavigationItem* under = backItem(); under && left_.empty() && !top->hidesBackButton()) {
        back_ = std::make_shared<Button>(Button::Type::System);
        std::string t = under->backButtonTitle().empty() ? "Back" : under->backButtonTitle();
        back_->setTitle("\u2039 " + t);
        back_->setAccessibilityLabel(t);
        back_->setContentEdgeInsets({0, 4, 0, 4});
        back_->addTarget(TouchUpInside, [this](Control&) { backTapped(); });
        addSubview(back_);
    }
    if (top->titleView()) {
        titleView_ = top->titleView();
        addSubview(titleView_);
    }
}

// Buttons take their fitted width, clamped between 30 and a third of the bar. Left ones stack from
// the left margin and right ones from the right edge. On a 320-wide bar, left is 8 and right is
// 312. A back button wanting 60 gets x 8, so left becomes 76. A right button wanting 20 gets width
// 30 at x 282, so right becomes 274.
void NavigationBar::layoutSubviews() {
    std::string sig = signature();
    if (sig != built_) {
        built_ = sig;
        rebuild();
    }
    Rect b = bounds();
    double left = kSideMargin, right = b.width() - kSideMargin;
    auto place = [&](Button& button, bool fromLeft) {
        Size s = button.sizeThatFits({b.width() / 3, b.height()});
        double w = std::min(std::max(s.width, 30.0), b.width() / 3);
        if (fromLeft) {
            button.setFrame({left, 0, w, b.height()});
            left += w + kItemSpacing;
        } else {
            button.setFrame({right - w, 0, w, b.height()});
            right -= w + kItemSpacing;
        }
    };
    if (back_) place(*back_, true);
    for (auto& l : left_) place(*l, true);
    for (auto& r : right_) place(*r, false);

    NavigationItem* top = topItem();
    View& titleHolder = titleView_ ? *titleView_ : static_cast<View&>(*title_);
    title_->setHidden(titleView_ != nullptr);
    title_->setText(top ? top->title() : "");
    Size want = titleView_ ? titleView_->bounds().size : title_->sizeThatFits({b.width(), b.height()});
    // Centred in the bar, moved aside (then narrowed) to stay clear of the buttons.
    double room = std::max(0.0, right - left);
    double w = std::min(want.width, room);
    // Continuing that example, a title wanting 200 is narrowed to the 198 of room. Its centred x
    // would be 61, which the clamp raises to 76 to clear the back button.
    double x = std::clamp(b.midX() - w / 2, left, right - w);
    // The label takes the bar's full height; a title view keeps its own height, capped at the
    // bar's, and is centred vertically.
    double h = titleView_ ? std::min(want.height, b.height()) : b.height();
    titleHolder.setFrame({x, (b.height() - h) / 2, w, h});
}

void NavigationBar::draw(GraphicsContext& ctx, const Rect&) {
    // The bar tint wins. Otherwise the background is a dark grey for Black and near-white for any
    // other style, with a 0.5-point line at 30 % black along the bottom.
    Color bg = barTint_ ? *barTint_ : (style_ == BarStyle::Black ? Color::white(0.1) : Color::white(0.97));
    ctx.setFillColor(bg);
    ctx.fillRect(bounds());
    ctx.setFillColor(Color::black().withAlpha(0.3));
    ctx.fillRect({0, bounds().height() - 0.5, bounds().width(), 0.5});
}

void NavigationBar::backTapped() {
    NavigationItem* top = topItem();
    if (!top) return;
    // Holds the top item so it can still be passed to navigationBarDidPop after popItem takes it
    // off the stack. A delegate returning false skips both the pop and the did-pop call.
    auto keep = items_.back();
    auto d = delegate();
    if (d && !d->navigationBarShouldPop(*this, *top)) return;
    popItem();
    if (d) d->navigationBarDidPop(*this, *keep);
}

}  // namespace ui
