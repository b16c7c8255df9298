#pragma once
// ui::ImageView — shows an image placed by the content mode (scale to fill by default).
// A template image is drawn in the view's tint colour. Not interactive by default; its
// preferred size is the image's size in points. The image is drawn every frame straight
// from the shared bitmap (no per-view copy).

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace ui {

class ImageView : public View {
public:
    ImageView();
    explicit ImageView(ImagePtr image);
    explicit ImageView(const Rect& frame);

    const ImagePtr& image() const { return image_; }
    void setImage(ImagePtr image);
    const ImagePtr& highlightedImage() const { return highlightedImage_; }
    void setHighlightedImage(ImagePtr image);
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool on);
    // The image in use: the highlighted one while highlighted (when set).
    const ImagePtr& currentImage() const;
    // Draws the image darker, as a pressed button shows it.
    bool isDimmed() const { return dimmed_; }
    void setDimmed(bool on);

    // Where an image of `content` size lands in `bounds` for `mode`.
    static Rect rectForContentMode(ContentMode mode, Size content, const Rect& bounds);

    Size sizeThatFits(Size size) const override;
    void renderContent(GraphicsContext& ctx) override;
    void tintColorDidChange() override;

private:
    ImagePtr image_, highlightedImage_;
    bool highlighted_ = false;
    bool dimmed_ = false;
};

}  // namespace ui
