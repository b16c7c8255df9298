/*
 * Text view that keeps its string and a TextStyle and builds a TextLayout on demand, both to
 * measure and to draw. Each setter updates the style and requests display. draw centres the layout
 * vertically, clips to the bounds and greys the text when disabled. The accessibility label falls
 * back to the text.
 */
#include "platform/ui/Label.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Accessibility.h"
#include "platform/ui/GraphicsContext.h"

namespace ui {

Label::Label() : Label(Rect{}) {}

Label::Label(const Rect& frame) : View(frame) {
    style_.font = Font::system(17);
    style_.maxLines = 1;
    style_.lineBreak = LineBreakMode::TruncateTail;
    setUserInteractionEnabled(false);
    setIsAccessibilityElement(true);
    setAccessibilityTraits(TraitStaticText);
}

void Label::setText(std::string text) {
    // Only the text setter skips unchanged values; the others always redisplay.
    if (text == text_) return;
    text_ = std::move(text);
    setNeedsDisplay();
}

void Label::setFont(const Font& font) {
    style_.font = font;
    setNeedsDisplay();
}

void Label::setTextColor(Color c) {
    style_.color = c;
    setNeedsDisplay();
}

void Label::setTextAlignment(TextAlignment a) {
    style_.alignment = a;
    setNeedsDisplay();
}

void Label::setNumberOfLines(int n) {
    // Negative counts become 0, which means as many lines as needed.
    style_.maxLines = std::max(n, 0);
    setNeedsDisplay();
}

void Label::setLineBreakMode(LineBreakMode m) {
    style_.lineBreak = m;
    setNeedsDisplay();
}

void Label::setEnabled(bool on) {
    enabled_ = on;
    setNeedsDisplay();
}

Size Label::sizeThatFits(Size size) const {
    if (text_.empty()) return {0, 0};
    // Single-line labels are measured unwrapped (-1). Multi-line labels wrap at the proposed width
    // when it is positive: 120 wraps at 120, while 0 measures unbounded.
    double width = style_.maxLines == 1 ? -1 : (size.width > 0 ? size.width : -1);
    TextLayout layout(text_, style_, width);
    Size s = layout.size();
    // Rounded up so a frame of this size is never smaller than the laid-out text.
    return {std::ceil(s.width), std::ceil(s.height)};
}

void Label::draw(GraphicsContext& ctx, const Rect&) {
    if (text_.empty()) return;
    TextStyle style = style_;
    // Greyed in a local copy, so the configured colour returns when the label is re-enabled.
    if (!enabled_) style.color = Color::gray();
    Rect b = bounds();
    TextLayout layout(text_, style, b.width());
    Size s = layout.size();
    // Bounds 40 high with text 21 high gives floor(19 / 2) = 9. Text taller than the bounds starts
    // at the top and the clip cuts off the bottom.
    double y = b.y() + std::floor((b.height() - std::min(s.height, b.height())) / 2);
    ctx.save();
    ctx.clipToRect(b);
    ctx.drawLayout(layout, {b.x(), y});
    ctx.restore();
}

std::string Label::accessibilityLabel() const {
    std::string own = View::accessibilityLabel();
    // An explicitly set label wins over the text.
    return own.empty() ? text_ : own;
}

}  // namespace ui
