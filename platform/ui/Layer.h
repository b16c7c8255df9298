#pragma once
// ui::Layer — the compositing properties of a view (corner radius, clipping, border,
// shadow) and, for layers added on their own, a lightweight drawable with a frame.
//
// Every view has one layer (View::layer()). For that layer the geometry, opacity,
// background colour and hidden flag are the view's own; the other properties live here.
// A standalone layer added with addSublayer() is drawn above its owner's content and
// below its owner's subviews, in the order added, and uses its own frame, opacity,
// background, contents image and draw() override. Main thread only.

#include <memory>
#include <optional>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/Path.h"

namespace ui {

class View;
class GraphicsContext;

class Layer : public std::enable_shared_from_this<Layer> {
public:
    Layer() = default;
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // --- compositing properties (any layer)
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double r);
    // Clips contents and sublayers (and, for a view's layer, subviews) to the rounded bounds.
    bool masksToBounds() const { return masksToBounds_; }
    void setMasksToBounds(bool on);
    double borderWidth() const { return borderWidth_; }
    void setBorderWidth(double w);
    Color borderColor() const { return borderColor_; }
    void setBorderColor(Color c);
    Color shadowColor() const { return shadowColor_; }
    void setShadowColor(Color c);
    // 0 (default) draws no shadow.
    double shadowOpacity() const { return shadowOpacity_; }
    void setShadowOpacity(double o);
    // Points, y down. Default (0, -3).
    Size shadowOffset() const { return shadowOffset_; }
    void setShadowOffset(Size s);
    // Blur radius in points. Default 3.
    double shadowRadius() const { return shadowRadius_; }
    void setShadowRadius(double r);
    // When set, the shadow takes this outline (in the layer's coordinates) instead of the
    // layer's drawn alpha.
    const std::optional<Path>& shadowPath() const { return shadowPath_; }
    void setShadowPath(std::optional<Path> p);

    // --- standalone layers
    Rect frame() const { return frame_; }
    void setFrame(const Rect& r);
    Rect bounds() const { return {0, 0, frame_.width(), frame_.height()}; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool h);
    double opacity() const { return opacity_; }
    void setOpacity(double o);
    Color backgroundColor() const { return background_; }
    void setBackgroundColor(Color c);
    // An image stretched over the bounds.
    const ImagePtr& contents() const { return contents_; }
    void setContents(ImagePtr image);

    void addSublayer(std::shared_ptr<Layer> layer);
    void insertSublayer(std::shared_ptr<Layer> layer, size_t index);
    void removeFromSuperlayer();
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
    Layer* superlayer() const { return superlayer_; }
    // The view this layer belongs to, directly or through its superlayers.
    View* owningView() const;

    // Draws the layer's own content (standalone layers), in its bounds. Default: nothing.
    virtual void draw(GraphicsContext& ctx);
    // Asks for the owning window to be drawn again.
    void setNeedsDisplay();

private:
    friend class View;
    void changed();
    View* view_ = nullptr;  // set for a view's own layer
    Layer* superlayer_ = nullptr;
    double cornerRadius_ = 0;
    bool masksToBounds_ = false;
    double borderWidth_ = 0;
    Color borderColor_ = Color::black();
    Color shadowColor_ = Color::black();
    double shadowOpacity_ = 0;
    Size shadowOffset_{0, -3};
    double shadowRadius_ = 3;
    std::optional<Path> shadowPath_;
    Rect frame_;
    bool hidden_ = false;
    double opacity_ = 1;
    Color background_ = Color::clear();
    ImagePtr contents_;
    std::vector<std::shared_ptr<Layer>> sublayers_;
};

}  // namespace ui
