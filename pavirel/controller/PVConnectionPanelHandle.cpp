/*
 * Draws the grip in mid grey on a clear background, either as a filled rounded bar or, in chevron
 * mode, as a stroked chevron whose tip points toward the panel's edge. Each setter stores its
 * value and asks for a redraw, so draw reads the current position, orientation and mode each time
 * and keeps nothing between draws.
 */
#include "pavirel/controller/PVConnectionPanelHandle.h"

#include "platform/ui/GraphicsContext.h"

PVConnectionPanelHandle::PVConnectionPanelHandle() {
    setBackgroundColor(ui::Color::clear());
}
PVConnectionPanelHandle::PVConnectionPanelHandle(const ui::Rect& frame) : ui::View(frame) {
    setBackgroundColor(ui::Color::clear());
}

void PVConnectionPanelHandle::setPosition(PVConnectionPanelPosition p) {
    position_ = p;
    setNeedsDisplay();
}
void PVConnectionPanelHandle::setHorizontal(bool h) {
    horizontal_ = h;
    setNeedsDisplay();
}
void PVConnectionPanelHandle::setChevronMode(bool on) {
    chevronMode_ = on;
    setNeedsDisplay();
}

void PVConnectionPanelHandle::draw(ui::GraphicsContext& ctx, const ui::Rect&) {
    const ui::Rect b = bounds();
    const ui::Color grey = ui::Color::white(0.5, 1.0);
    if (!chevronMode_) {
        // The bar is 25 by 8 with corner radius 4, turned to 8 by 25 when not horizontal, and
        // centred in the bounds.
        const ui::Size s = horizontal_ ? ui::Size{25, 8} : ui::Size{8, 25};
        ctx.setFillColor(grey);
        ctx.fill(
            ui::Path::roundedRect({b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height}, 4));
        return;
    }
    // The chevron's box is 25 by 5 (or 5 by 25); the 8-point round-capped stroke reaches 4 points
    // past that box on every side.
    const ui::Size s = horizontal_ ? ui::Size{25, 5} : ui::Size{5, 25};
    const ui::Rect r{b.midX() - s.width / 2, b.midY() - s.height / 2, s.width, s.height};
    ctx.setStrokeColor(grey);
    ctx.setLineWidth(8);
    ctx.setLineCap(ui::LineCap::Round);
    ctx.beginPath();
    // Left runs from the right corners to the middle of the left side, so its tip points left;
    // Bottom points down, Top points up, and any other position, Right included, points right.
    switch (position_) {
        case PVConnectionPanelPositionLeft:
            ctx.moveTo({r.maxX(), r.minY()});
            ctx.lineTo({r.minX(), r.midY()});
            ctx.lineTo({r.maxX(), r.maxY()});
            break;
        case PVConnectionPanelPositionBottom:
            ctx.moveTo({r.minX(), r.minY()});
            ctx.lineTo({r.midX(), r.maxY()});
            ctx.lineTo({r.maxX(), r.minY()});
            break;
        case PVConnectionPanelPositionTop:
            ctx.moveTo({r.minX(), r.maxY()});
            ctx.lineTo({r.midX(), r.minY()});
            ctx.lineTo({r.maxX(), r.maxY()});
            break;
        default:
            ctx.moveTo({r.minX(), r.minY()});
            ctx.lineTo({r.maxX(), r.midY()});
            ctx.lineTo({r.minX(), r.maxY()});
            break;
    }
    ctx.strokePath();
}
