#pragma once
// ui::Label — one or more lines of text, vertically centred in its bounds, horizontally
// placed by its alignment. One line by default, truncated at the tail. Not interactive
// unless enabled (gesture recognizers on a label need setUserInteractionEnabled(true)).
// Its accessibility label is its text unless one was set.

#include <string>

#include "platform/ui/TextLayout.h"
#include "platform/ui/View.h"

namespace ui {

class Label : public View {
public:
    Label();
    explicit Label(const Rect& frame);

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const Font& font() const { return style_.font; }
    void setFont(const Font& font);
    Color textColor() const { return style_.color; }
    void setTextColor(Color c);
    TextAlignment textAlignment() const { return style_.alignment; }
    void setTextAlignment(TextAlignment a);
    int numberOfLines() const { return style_.maxLines; }  // 0: as many as needed
    void setNumberOfLines(int n);
    LineBreakMode lineBreakMode() const { return style_.lineBreak; }
    void setLineBreakMode(LineBreakMode m);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on);  // a disabled label draws its text greyed

    Size sizeThatFits(Size size) const override;
    void draw(GraphicsContext& ctx, const Rect& dirty) override;
    std::string accessibilityLabel() const override;
    std::string accessibilityValue() const override { return View::accessibilityValue(); }

private:
    std::string text_;
    TextStyle style_;
    bool enabled_ = true;
};

}  // namespace ui
