#pragma once
// ui::TextField — one line of editable text with a placeholder. A tap makes it the first
// responder (keys go to it); typed characters are appended at the caret, Backspace removes
// the character before it, Left/Right move it, Return ends editing (EditingDidEndOnExit)
// and goes on along the responder chain, Escape goes on unhandled. A secure field shows
// dots. Each change sends EditingChanged; becoming and leaving first responder send
// EditingDidBegin and EditingDidEnd. Main thread only.

#include <string>

#include "platform/ui/Control.h"
#include "platform/ui/Font.h"

namespace ui {

// Editing events (the platform's bit values).
enum TextFieldEvent : unsigned {
    EditingDidBegin = 1u << 16,
    EditingChanged = 1u << 17,
    EditingDidEnd = 1u << 18,
    EditingDidEndOnExit = 1u << 19,
};

class TextField : public Control {
public:
    enum class BorderStyle { None, Line, RoundedRect };
    static constexpr double kHeight = 30;

    TextField();
    explicit TextField(const Rect& frame);

    const std::string& text() const { return text_; }
    void setText(std::string text);
    const std::string& placeholder() const { return placeholder_; }
    void setPlaceholder(std::string p);
    const Font& font() const { return font_; }
    void setFont(const Font& f);
    Color textColor() const { return textColor_; }
    void setTextColor(Color c);
    bool isSecureTextEntry() const { return secure_; }
    void setSecureTextEntry(bool on);
    BorderStyle borderStyle() const { return border_; }
    void setBorderStyle(BorderStyle b);
    // Caret position in bytes of the text (always on a character boundary).
    size_t caret() const { return caret_; }
    bool isEditing() const { return isFirstResponder(); }

    // Types `text` as the keyboard would.
    void insertText(const std::string& text);
    void deleteBackward();

    bool canBecomeFirstResponder() const override { return isEnabled(); }
    bool keyPressed(const KeyEvent& key) override;
    void touchesEnded(const TouchSet& touches, const Event& event) override;
    void draw(GraphicsContext& ctx, const Rect& dirty) override;
    Size sizeThatFits(Size size) const override;
    std::string accessibilityValue() const override;
    uint64_t accessibilityTraits() const override;
    bool accessibilityActivate() override;

    // Starts and ends editing (first responder) and sends the matching events.
    bool beginEditing();
    void endEditing();

private:
    std::string shown() const;
    std::string text_, placeholder_;
    Font font_ = Font::system(15);
    Color textColor_ = Color::black();
    bool secure_ = false;
    BorderStyle border_ = BorderStyle::RoundedRect;
    size_t caret_ = 0;
};

}  // namespace ui
