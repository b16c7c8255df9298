#pragma once
// ui::VisualEffectView — a translucent panel that blurs what lies behind it and tints it
// (extra light, light or dark). Put subviews in contentView() so they are drawn sharp on
// top. The blur is taken from the pixels already composited beneath the view in the same
// frame, so it follows whatever moves behind it.

#include <memory>

#include "platform/ui/View.h"

namespace ui {

class VisualEffectView : public View {
public:
    enum class Style { ExtraLight, Light, Dark };

    explicit VisualEffectView(Style style = Style::Light);
    VisualEffectView(const Rect& frame, Style style);

    Style style() const { return style_; }
    void setStyle(Style style);
    View& contentView() { return *content_; }
    // Blur radius in points (default 20).
    double blurRadius() const { return radius_; }
    void setBlurRadius(double r);

    void renderContent(GraphicsContext& ctx) override;

private:
    Style style_;
    double radius_ = 20;
    std::shared_ptr<View> content_;
};

}  // namespace ui
