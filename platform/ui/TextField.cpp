/*
 * Holds one line of UTF-8 text with a byte-offset caret kept on character starts, edits it from
 * keys and insertText, and draws it with a border, placeholder and caret. Character boundaries are
 * found by skipping continuation bytes, those matching 10xxxxxx. Editing means being first
 * responder: beginEditing and endEditing wrap becoming and resigning it and send the matching
 * events. A tap and accessibilityActivate both start editing through beginEditing.
 */
#include "platform/ui/TextField.h"

#include <algorithm>
#include <cctype>

#include "platform/foundation/Utf8.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Application.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/TextLayout.h"

namespace ui {

namespace {

constexpr double kInset = 6;

// Start of the character that ends at `pos`.
size_t previousBoundary(const std::string& s, size_t pos) {
    if (pos == 0) return 0;
    size_t p = pos - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xc0) == 0x80) --p;
    return p;
}

size_t nextBoundary(const std::string& s, size_t pos) {
    if (pos >= s.size()) return s.size();
    size_t p = pos + 1;
    while (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xc0) == 0x80) ++p;
    return p;
}

size_t characterCount(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

}  // namespace

TextField::TextField() : TextField(Rect{0, 0, 200, kHeight}) {}

TextField::TextField(const Rect& frame) : Control(frame) {}

void TextField::setText(std::string text) {
    // Invalid UTF-8 leaves the field empty, and the caret moves to the end of the new text.
    if (!fnd::utf8::isValid(text)) text.clear();
    text_ = std::move(text);
    caret_ = text_.size();
    setNeedsDisplay();
}

void TextField::setPlaceholder(std::string p) {
    placeholder_ = std::move(p);
    setNeedsDisplay();
}

void TextField::setFont(const Font& f) {
    font_ = f;
    setNeedsDisplay();
}

void TextField::setTextColor(Color c) {
    textColor_ = c;
    setNeedsDisplay();
}

void TextField::setSecureTextEntry(bool on) {
    secure_ = on;
    setNeedsDisplay();
}

void TextField::setBorderStyle(BorderStyle b) {
    border_ = b;
    setNeedsDisplay();
}

void TextField::insertText(const std::string& text) {
    if (text.empty() || !fnd::utf8::isValid(text)) return;
    std::string clean;
    for (unsigned char c : text)
        if (c >= 0x20 && c != 0x7f) clean.push_back(char(c));  // one line: no control characters
    if (clean.empty()) return;
    text_.insert(caret_, clean);
    caret_ += clean.size();
    setNeedsDisplay();
    sendActions(EditingChanged);
}

void TextField::deleteBackward() {
    if (caret_ == 0) return;
    // Removes the whole character before the caret: in "aé" with the caret at 3, both bytes of é
    // are erased and the caret goes to 1.
    size_t from = previousBoundary(text_, caret_);
    text_.erase(from, caret_ - from);
    caret_ = from;
    setNeedsDisplay();
    sendActions(EditingChanged);
}

bool TextField::beginEditing() {
    // When already editing, this returns true without sending EditingDidBegin again.
    if (isFirstResponder()) return true;
    if (!becomeFirstResponder()) return false;
    setNeedsDisplay();
    sendActions(EditingDidBegin);
    return true;
}

void TextField::endEditing() {
    if (!isFirstResponder()) return;
    resignFirstResponder();
    setNeedsDisplay();
    sendActions(EditingDidEnd);
}

bool TextField::keyPressed(const KeyEvent& key) {
    switch (key.key) {
        case Key::Backspace: deleteBackward(); return true;
        case Key::Left:
            caret_ = previousBoundary(text_, caret_);
            setNeedsDisplay();
            return true;
        case Key::Right:
            caret_ = nextBoundary(text_, caret_);
            setNeedsDisplay();
            return true;
        case Key::Return: {
            // Holds a reference so the field stays alive through the EditingDidEndOnExit actions
            // and the Control call that follows.
            auto keep = shared_from_this();
            sendActions(EditingDidEndOnExit);
            return Control::keyPressed(key);  // the screen may take Return as its default action
        }
        case Key::Escape:
        case Key::Tab: return Control::keyPressed(key);
        default: break;
    }
    // Key chords with Control or Alt, and keys with no text, go on to Control unhandled.
    if (key.control || key.alt || key.text.empty()) return Control::keyPressed(key);
    std::string typed = key.text;
    // Shift turns one lowercase ASCII letter to upper case, so "a" becomes "A". Longer text is
    // inserted as given.
    if (key.shift && typed.size() == 1 && std::islower(static_cast<unsigned char>(typed[0])))
        typed[0] = char(std::toupper(static_cast<unsigned char>(typed[0])));
    insertText(typed);
    return true;
}

void TextField::touchesEnded(const TouchSet& touches, const Event& event) {
    Control::touchesEnded(touches, event);
    // Control handles the end of the touch first; then an enabled field starts editing.
    if (isEnabled()) beginEditing();
}

bool TextField::accessibilityActivate() { return beginEditing(); }

std::string TextField::shown() const {
    if (!secure_) return text_;
    std::string dots;
    // One dot per character, not per byte.
    for (size_t i = characterCount(text_); i > 0; --i) dots += "\u2022";
    return dots;
}

void TextField::draw(GraphicsContext& ctx, const Rect&) {
    Rect b = bounds();
    if (border_ == BorderStyle::RoundedRect) {
        ctx.setFillColor(Color::white());
        ctx.fill(Path::roundedRect(b.insetBy(0.5, 0.5), 5));
        ctx.setStrokeColor(isFirstResponder() ? tintColor() : Color::white(0.78));
        ctx.setLineWidth(1);
        ctx.stroke(Path::roundedRect(b.insetBy(0.5, 0.5), 5));
    } else if (border_ == BorderStyle::Line) {
        ctx.setStrokeColor(Color::black());
        ctx.setLineWidth(1);
        ctx.strokeRect(b.insetBy(0.5, 0.5));
    }
    TextStyle style;
    style.font = font_;
    style.maxLines = 1;
    style.lineBreak = LineBreakMode::Clip;
    Rect area = b.insetBy(kInset, 0);
    ctx.save();
    ctx.clipToRect(area);
    double textHeight = font_.lineHeight();
    // Centres one line vertically in the bounds.
    double y = (b.height() - textHeight) / 2;
    std::string visible = shown();
    if (visible.empty()) {
        if (!placeholder_.empty()) {
            style.color = Color::white(0.7);
            ctx.drawText(placeholder_, Point{area.x(), y}, font_, style.color);
        }
    } else {
        ctx.drawText(visible, Point{area.x(), y}, font_, isEnabled() ? textColor_ : Color::gray());
    }
    if (isFirstResponder()) {
        // The caret's x is the width of what is drawn before the caret: the text itself, or for a
        // secure field one dot per character up to the caret.
        std::string before = secure_ ? std::string() : text_.substr(0, caret_);
        if (secure_)
            for (size_t i = characterCount(text_.substr(0, caret_)); i > 0; --i) before += "\u2022";
        double x = area.x() + (before.empty() ? 0 : measureText(before, font_).width);
        ctx.setFillColor(tintColor());
        ctx.fillRect({x, y, 2, textHeight});
    }
    ctx.restore();
}

// A width of zero or less gives 200. The height is fixed at kHeight (30).
Size TextField::sizeThatFits(Size size) const { return {size.width > 0 ? size.width : 200, kHeight}; }

// A secure field reports its dots, never its text.
std::string TextField::accessibilityValue() const { return secure_ ? shown() : text_; }

// Clears the button trait that Control reports.
uint64_t TextField::accessibilityTraits() const { return Control::accessibilityTraits() & ~uint64_t(TraitButton); }

}  // namespace ui
