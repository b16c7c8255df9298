#pragma once
// ui::Button — a control with a title, an image and a background image per state
// (normal, highlighted, disabled, selected and their combinations). A state without its
// own value falls back to selected (for selected + highlighted), then to normal. The
// image sits left of the title, both centred in the content rectangle (bounds less the
// content insets). Subclasses can place them differently by overriding the rectangle
// methods. A system button tints template images and its titles with the tint colour and
// dims while highlighted; a custom button darkens its images while highlighted.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Control.h"
#include "platform/ui/Image.h"

namespace ui {

class Label;
class ImageView;

class Button : public Control {
public:
    enum class Type { Custom, System };

    explicit Button(Type type = Type::Custom);
    Button(const Rect& frame, Type type = Type::Custom);

    Type buttonType() const { return type_; }

    void setTitle(std::string title, unsigned state = StateNormal);
    std::optional<std::string> title(unsigned state = StateNormal) const;
    void setTitleColor(Color color, unsigned state = StateNormal);
    void setImage(ImagePtr image, unsigned state = StateNormal);
    ImagePtr image(unsigned state = StateNormal) const;
    void setBackgroundImage(ImagePtr image, unsigned state = StateNormal);
    ImagePtr backgroundImage(unsigned state = StateNormal) const;

    // Values for the current state (with the fallbacks above).
    std::string currentTitle() const;
    Color currentTitleColor() const;
    ImagePtr currentImage() const;
    ImagePtr currentBackgroundImage() const;

    Label& titleLabel() { return *titleLabel_; }
    ImageView& imageView() { return *imageView_; }

    EdgeInsets contentEdgeInsets() const { return contentInsets_; }
    void setContentEdgeInsets(EdgeInsets e);
    EdgeInsets titleEdgeInsets() const { return titleInsets_; }
    void setTitleEdgeInsets(EdgeInsets e);
    EdgeInsets imageEdgeInsets() const { return imageInsets_; }
    void setImageEdgeInsets(EdgeInsets e);
    bool adjustsImageWhenHighlighted() const { return adjustsWhenHighlighted_; }
    void setAdjustsImageWhenHighlighted(bool on) { adjustsWhenHighlighted_ = on; }

    virtual Rect backgroundRectForBounds(const Rect& bounds) const;
    virtual Rect contentRectForBounds(const Rect& bounds) const;
    virtual Rect titleRectForContentRect(const Rect& contentRect) const;
    virtual Rect imageRectForContentRect(const Rect& contentRect) const;

    void layoutSubviews() override;
    Size sizeThatFits(Size size) const override;
    void renderContent(GraphicsContext& ctx) override;
    void stateDidChange() override;
    void tintColorDidChange() override;
    uint64_t accessibilityTraits() const override;
    std::string accessibilityLabel() const override;

private:
    template <typename T>
    static const T* lookup(const std::map<unsigned, T>& m, unsigned state);
    void update();
    Size titleSize() const;

    Type type_;
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, Color> titleColors_;
    std::map<unsigned, ImagePtr> images_, backgrounds_;
    std::shared_ptr<Label> titleLabel_;
    std::shared_ptr<ImageView> imageView_;
    EdgeInsets contentInsets_, titleInsets_, imageInsets_;
    bool adjustsWhenHighlighted_ = true;
};

}  // namespace ui
