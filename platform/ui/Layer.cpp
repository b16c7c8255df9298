/*
 * Node of a layer tree that holds visual properties and an ordered list of sublayers. Every setter
 * that changes state calls changed(), which asks the shared Application for a new render. Most
 * setters return early when the value is unchanged, but shadow path and contents always re-render.
 * The parent owns its sublayers through shared_ptr, while superlayer_ is a raw back pointer
 * cleared on removal and in the parent's destructor.
 */
#include "platform/ui/Layer.h"

#include <algorithm>

#include "platform/ui/Application.h"
#include "platform/ui/View.h"

namespace ui {

Layer::~Layer() {
    // Sublayers still held elsewhere are left without a pointer to this destroyed layer.
    for (auto& l : sublayers_) l->superlayer_ = nullptr;
}

void Layer::changed() { Application::shared().setNeedsRender(); }

void Layer::setCornerRadius(double r) {
    if (r == cornerRadius_) return;
    cornerRadius_ = r;
    changed();
}

void Layer::setMasksToBounds(bool on) {
    if (on == masksToBounds_) return;
    masksToBounds_ = on;
    changed();
}

void Layer::setBorderWidth(double w) {
    if (w == borderWidth_) return;
    borderWidth_ = w;
    changed();
}

void Layer::setBorderColor(Color c) {
    if (c == borderColor_) return;
    borderColor_ = c;
    changed();
}

void Layer::setShadowColor(Color c) {
    if (c == shadowColor_) return;
    shadowColor_ = c;
    changed();
}

void Layer::setShadowOpacity(double o) {
    // Clamped before comparing, so setting 1.5 when the opacity is already 1 changes nothing.
    o = std::clamp(o, 0.0, 1.0);
    if (o == shadowOpacity_) return;
    shadowOpacity_ = o;
    changed();
}

void Layer::setShadowOffset(Size s) {
    if (s == shadowOffset_) return;
    shadowOffset_ = s;
    changed();
}

void Layer::setShadowRadius(double r) {
    if (r == shadowRadius_) return;
    // Negative radii are stored as 0.
    shadowRadius_ = r < 0 ? 0 : r;
    changed();
}

void Layer::setShadowPath(std::optional<Path> p) {
    shadowPath_ = std::move(p);
    changed();
}

void Layer::setFrame(const Rect& r) {
    if (r == frame_) return;
    frame_ = r;
    changed();
}

void Layer::setHidden(bool h) {
    if (h == hidden_) return;
    hidden_ = h;
    changed();
}

void Layer::setOpacity(double o) {
    o = std::clamp(o, 0.0, 1.0);
    if (o == opacity_) return;
    opacity_ = o;
    changed();
}

void Layer::setBackgroundColor(Color c) {
    if (c == background_) return;
    background_ = c;
    changed();
}

void Layer::setContents(ImagePtr image) {
    contents_ = std::move(image);
    changed();
}

void Layer::addSublayer(std::shared_ptr<Layer> layer) { insertSublayer(std::move(layer), sublayers_.size()); }

void Layer::insertSublayer(std::shared_ptr<Layer> layer, size_t index) {
    // Null and self are ignored.
    if (!layer || layer.get() == this) return;
    auto keep = layer;
    // Detaching first means re-inserting into the same parent moves the layer: [A,B,C] with A
    // inserted at 2 becomes [B,C] and then [B,C,A].
    layer->removeFromSuperlayer();
    // An index past the end appends.
    index = std::min(index, sublayers_.size());
    sublayers_.insert(sublayers_.begin() + static_cast<std::ptrdiff_t>(index), layer);
    layer->superlayer_ = this;
    changed();
}

void Layer::removeFromSuperlayer() {
    if (!superlayer_) return;
    auto& siblings = superlayer_->sublayers_;
    // Holds this layer alive while it is erased from the sibling vector, which may own its last
    // reference; this needs the layer to be owned by a shared_ptr.
    auto keep = shared_from_this();
    siblings.erase(std::remove_if(siblings.begin(), siblings.end(),
                                  [this](const std::shared_ptr<Layer>& l) { return l.get() == this; }),
                   siblings.end());
    superlayer_ = nullptr;
    changed();
}

// Walks up to the root and returns the root's view, so a tree whose root has no view gives that
// root's null view_.
View* Layer::owningView() const {
    const Layer* l = this;
    while (l->superlayer_) l = l->superlayer_;
    return l->view_;
}

void Layer::draw(GraphicsContext&) {}

void Layer::setNeedsDisplay() { changed(); }

}  // namespace ui
