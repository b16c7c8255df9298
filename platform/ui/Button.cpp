/*
 * Keeps per-state maps of titles, title colours, images and backgrounds, and mirrors the values
 * for the current state into its own label and image view. Every setter, state change and tint
 * change calls update(), which resolves each value through lookup, sets the label and image view,
 * and requests layout and compositing. The inset setters only request layout. layoutSubviews
 * derives the content rectangle from the bounds, then the image and title rectangles from it.
 * renderContent draws only the background image, because the image and title are drawn by the
 * subviews.
 */
#include "platform/ui/Button.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Accessibility.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace ui {

Button::Button(Type type) : Button(Rect{}, type) {}

// The label is hidden from accessibility because the button itself reports the title through
// accessibilityLabel. update() runs last so a new button's label already carries the default title
// colour.
Button::Button(const Rect& frame, Type type) : Control(frame), type_(type) {
    titleLabel_ = std::make_shared<Label>();
    titleLabel_->setFont(Font::system(type == Type::System ? 17 : 15));
    titleLabel_->setTextAlignment(TextAlignment::Center);
    titleLabel_->setIsAccessibilityElement(false);
    imageView_ = std::make_shared<ImageView>();
    imageView_->setContentMode(ContentMode::ScaleToFill);
    addSubview(imageView_);
    addSubview(titleLabel_);
    setAccessibilityTraits(TraitButton);
    update();
}

// Tries the exact state, then Selected alone (only when both Selected and Highlighted are set),
// then Normal. For example, Selected|Highlighted with entries for Normal and Selected yields
// Selected's value. The pointer refers into the map and is only good until the map changes.
template <typename T>
const T* Button::lookup(const std::map<unsigned, T>& m, unsigned state) {
    if (auto it = m.find(state); it != m.end()) return &it->second;
    if ((state & StateSelected) && (state & StateHighlighted))
        if (auto it = m.find(StateSelected); it != m.end()) return &it->second;
    if (auto it = m.find(StateNormal); it != m.end()) return &it->second;
    return nullptr;
}

void Button::setTitle(std::string title, unsigned state) {
    titles_[state] = std::move(title);
    update();
}

// Exact entry only, with no fallback, unlike currentTitle.
std::optional<std::string> Button::title(unsigned state) const {
    if (auto it = titles_.find(state); it != titles_.end()) return it->second;
    return std::nullopt;
}

void Button::setTitleColor(Color color, unsigned state) {
    titleColors_[state] = color;
    update();
}

// A null image erases the entry, so lookup falls back to another state instead of finding an empty
// value.
void Button::setImage(ImagePtr image, unsigned state) {
    if (image)
        images_[state] = std::move(image);
    else
        images_.erase(state);
    update();
}

ImagePtr Button::image(unsigned state) const {
    auto it = images_.find(state);
    return it == images_.end() ? nullptr : it->second;
}

void Button::setBackgroundImage(ImagePtr image, unsigned state) {
    if (image)
        backgrounds_[state] = std::move(image);
    else
        backgrounds_.erase(state);
    update();
}

ImagePtr Button::backgroundImage(unsigned state) const {
    auto it = backgrounds_.find(state);
    return it == backgrounds_.end() ? nullptr : it->second;
}

std::string Button::currentTitle() const {
    const std::string* t = lookup(titles_, state());
    return t ? *t : std::string();
}

// With no colour set for any matching state, a system button uses its tint (grey when disabled)
// and a custom button uses white.
Color Button::currentTitleColor() const {
    if (const Color* c = lookup(titleColors_, state())) return *c;
    if (type_ == Type::System) return isEnabled() ? tintColor() : Color::gray();
    return Color::white();
}

ImagePtr Button::currentImage() const {
    const ImagePtr* i = lookup(images_, state());
    return i ? *i : nullptr;
}

ImagePtr Button::currentBackgroundImage() const {
    const ImagePtr* i = lookup(backgrounds_, state());
    return i ? *i : nullptr;
}

void Button::setContentEdgeInsets(EdgeInsets e) {
    contentInsets_ = e;
    setNeedsLayout();
}

void Button::setTitleEdgeInsets(EdgeInsets e) {
    titleInsets_ = e;
    setNeedsLayout();
}

void Button::setImageEdgeInsets(EdgeInsets e) {
    imageInsets_ = e;
    setNeedsLayout();
}

void Button::stateDidChange() {
    Control::stateDidChange();
    update();
}

void Button::tintColorDidChange() { update(); }

void Button::update() {
    titleLabel_->setText(currentTitle());
    titleLabel_->setTextColor(currentTitleColor());
    imageView_->setImage(currentImage());
    bool dim = isHighlighted() && adjustsWhenHighlighted_;
    // A system button fades while pressed; images of a custom one darken (see renderContent).
    double alpha = type_ == Type::System && dim ? 0.2 : 1.0;
    titleLabel_->setAlpha(alpha);
    imageView_->setAlpha(alpha);
    // An image set for exactly the current highlighted state is shown as given, without darkening.
    bool ownHighlightImage = images_.count(state()) > 0 && (state() & StateHighlighted);
    imageView_->setDimmed(type_ == Type::Custom && dim && !ownHighlightImage);
    setNeedsLayout();
    setNeedsComposite();
}

// An empty title measures zero, so the image gets the whole content width.
Size Button::titleSize() const {
    std::string t = currentTitle();
    if (t.empty()) return {};
    return titleLabel_->sizeThatFits({0, 0});
}

Rect Button::backgroundRectForBounds(const Rect& b) const { return b; }

Rect Button::contentRectForBounds(const Rect& b) const { return b.insetBy(contentInsets_); }

// Example: content 100×40, title 60 wide, image 50×50 gives roomW 40 and scale 0.8, so the image
// is 40×40. Image plus title total 100, so the image starts 50 left of the centre. The image
// insets apply after centring.
Rect Button::imageRectForContentRect(const Rect& content) const {
    ImagePtr img = currentImage();
    if (!img) return {content.midX(), content.midY(), 0, 0};
    Size is = img->size();
    Size ts = titleSize();
    // Shrink an image larger than the room left by the title, keeping its shape.
    double roomW = std::max(content.width() - ts.width, 0.0), roomH = content.height();
    double s = std::min({1.0, is.width > 0 ? roomW / is.width : 1.0, is.height > 0 ? roomH / is.height : 1.0});
    double w = is.width * s, h = is.height * s;
    double total = w + ts.width;
    Rect r{content.midX() - total / 2, content.midY() - h / 2, w, h};
    return r.insetBy(imageInsets_);
}

Rect Button::titleRectForContentRect(const Rect& content) const {
    Size ts = titleSize();
    if (ts.width <= 0) return {content.midX(), content.midY(), 0, 0};
    ImagePtr img = currentImage();
    // The image insets are undone here, so the title is placed after the image's own box rather
    // than after the inset one.
    double iw = img ? imageRectForContentRect(content).insetBy(EdgeInsets{-imageInsets_.top, -imageInsets_.left,
                                                                          -imageInsets_.bottom, -imageInsets_.right})
                          .width()
                    : 0;
    double w = std::min(ts.width, std::max(content.width() - iw, 0.0));
    double total = iw + w;
    // The title starts right after the image, and its width is clipped to the content width the
    // image leaves.
    Rect r{content.midX() - total / 2 + iw, content.midY() - ts.height / 2, w, ts.height};
    return r.insetBy(titleInsets_);
}

void Button::layoutSubviews() {
    Rect content = contentRectForBounds(bounds());
    imageView_->setFrame(imageRectForContentRect(content));
    titleLabel_->setFrame(titleRectForContentRect(content));
}

// The proposed size is ignored. Widths add, heights take the larger, content insets are added, and
// the background image sets a minimum. Rounding up gives whole units.
Size Button::sizeThatFits(Size) const {
    Size ts = titleSize();
    ImagePtr img = currentImage();
    Size is = img ? img->size() : Size{};
    ImagePtr bg = currentBackgroundImage();
    double w = ts.width + is.width + contentInsets_.left + contentInsets_.right;
    double h = std::max(ts.height, is.height) + contentInsets_.top + contentInsets_.bottom;
    if (bg) w = std::max(w, bg->size().width), h = std::max(h, bg->size().height);
    return {std::ceil(w), std::ceil(h)};
}

void Button::renderContent(GraphicsContext& ctx) {
    if (ImagePtr bg = currentBackgroundImage()) {
        Rect r = backgroundRectForBounds(bounds());
        if (bg->isTemplate())
            ctx.drawImage(*bg, r, tintColor());
        else
            ctx.drawImage(*bg, r);
    }
}

uint64_t Button::accessibilityTraits() const { return Control::accessibilityTraits() | TraitButton; }

// An explicitly set label wins, and otherwise the visible title is announced.
std::string Button::accessibilityLabel() const {
    std::string own = Control::accessibilityLabel();
    return own.empty() ? currentTitle() : own;
}

}  // namespace ui
