/*
 * View that draws a shared image into a rectangle chosen by its content mode. The setters store
 * the new image or flag and request a composite. currentImage picks the highlighted image only
 * while highlighted and when one is set, and both sizing and rendering go through it.
 * renderContent places the image with rectForContentMode, fills template images with the tint
 * colour, and draws a 30 % black pass over it when dimmed.
 */
#include "platform/ui/ImageView.h"

#include <algorithm>

#include "platform/ui/GraphicsContext.h"

namespace ui {

ImageView::ImageView() : ImageView(Rect{}) {}

ImageView::ImageView(const Rect& frame) : View(frame) { setUserInteractionEnabled(false); }

// A null image gives a zero-size frame at the origin. The image is assigned in the body because a
// delegating constructor can take no other initialisers.
ImageView::ImageView(ImagePtr image) : ImageView(Rect{{0, 0}, image ? image->size() : Size{}}) {
    image_ = std::move(image);
}

void ImageView::setImage(ImagePtr image) {
    // Compares pointers, so the same shared image skips the redraw while a different object with
    // equal pixels still triggers one.
    if (image == image_) return;
    image_ = std::move(image);
    setNeedsComposite();
}

void ImageView::setHighlightedImage(ImagePtr image) {
    highlightedImage_ = std::move(image);
    setNeedsComposite();
}

void ImageView::setHighlighted(bool on) {
    if (on == highlighted_) return;
    highlighted_ = on;
    setNeedsComposite();
}

const ImagePtr& ImageView::currentImage() const {
    // Highlighted with no highlighted image falls back to the normal image.
    return highlighted_ && highlightedImage_ ? highlightedImage_ : image_;
}

void ImageView::setDimmed(bool on) {
    if (on == dimmed_) return;
    dimmed_ = on;
    setNeedsComposite();
}

void ImageView::tintColorDidChange() { setNeedsComposite(); }

// Content 100×50 in bounds {0,0,200,200}: AspectFit takes s = min(2, 4) = 2 and gives
// {0,50,200,100}; AspectFill takes s = 4 and gives {-100,0,400,200}.
Rect ImageView::rectForContentMode(ContentMode mode, Size c, const Rect& b) {
    double w = c.width, h = c.height;
    switch (mode) {
        case ContentMode::ScaleToFill:
        case ContentMode::Redraw: return b;
        case ContentMode::ScaleAspectFit:
        case ContentMode::ScaleAspectFill: {
            // A zero or negative content side would divide by zero, so the whole bounds are used.
            if (w <= 0 || h <= 0) return b;
            double sx = b.width() / w, sy = b.height() / h;
            double s = mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
            return {b.midX() - w * s / 2, b.midY() - h * s / 2, w * s, h * s};
        }
        // From here on the content keeps its own size and may extend past the bounds.
        case ContentMode::Center: return {b.midX() - w / 2, b.midY() - h / 2, w, h};
        case ContentMode::Top: return {b.midX() - w / 2, b.minY(), w, h};
        case ContentMode::Bottom: return {b.midX() - w / 2, b.maxY() - h, w, h};
        case ContentMode::Left: return {b.minX(), b.midY() - h / 2, w, h};
        case ContentMode::Right: return {b.maxX() - w, b.midY() - h / 2, w, h};
        case ContentMode::TopLeft: return {b.minX(), b.minY(), w, h};
        case ContentMode::TopRight: return {b.maxX() - w, b.minY(), w, h};
        case ContentMode::BottomLeft: return {b.minX(), b.maxY() - h, w, h};
        case ContentMode::BottomRight: return {b.maxX() - w, b.maxY() - h, w, h};
    }
    return b;
}

// The proposed size is ignored.
Size ImageView::sizeThatFits(Size) const { return currentImage() ? currentImage()->size() : Size{}; }

void ImageView::renderContent(GraphicsContext& ctx) {
    const ImagePtr& img = currentImage();
    if (!img) return;
    // Like the platform, an aspect-filled image spills out unless the view clips.
    Rect r = rectForContentMode(contentMode(), img->size(), bounds());
    if (img->isTemplate())
        ctx.drawImage(*img, r, tintColor());
    else
        ctx.drawImage(*img, r);
    // Uses the same colour-taking drawImage call as the template branch, over the same rect, after
    // the normal draw.
    if (dimmed_) ctx.drawImage(*img, r, Color::black().withAlpha(0.3));
}

}  // namespace ui
