/*
 * Fills a light grey shape with rounded corners and a small triangular notch: the notch sits in
 * the middle of the top edge for vertical positions and in the middle of the left edge for
 * horizontal ones. renderPath builds the outline from the given rect and the stored position, and
 * draw clips to that outline before filling the bounds.
 */
#include "pavirel/controller/PVConnectionPanelInsetView.h"

#include <numbers>

#include "platform/ui/GraphicsContext.h"

namespace {
constexpr double kPVInsetCornerShare = 0.175438596;
constexpr double kPVInsetPi = std::numbers::pi;
}  // namespace

PVConnectionPanelInsetView::PVConnectionPanelInsetView() {
    setBackgroundColor(ui::Color::clear());
}
PVConnectionPanelInsetView::PVConnectionPanelInsetView(const ui::Rect& frame) : ui::View(frame) {
    setBackgroundColor(ui::Color::clear());
}

ui::Path PVConnectionPanelInsetView::renderPath(const ui::Rect& rect) const {
    const double W = rect.width(), H = rect.height();
    ui::Path p;
    if (!PVConnectionPanelPositionIsHorizontal(position_)) {
        // The corner radius is a fixed share of the width here: a width of 57 gives c = 10.
        const double c = kPVInsetCornerShare * W;
        // The body starts 6 below the top so the 12-wide notch can rise to y 0 at W/2; the bottom
        // arcs stop at H - 1.
        p.addArc({c, c + 6}, c, kPVInsetPi, -kPVInsetPi / 2, false);
        p.lineTo({W / 2 - 6, 6});
        p.lineTo({W / 2, 0});
        p.lineTo({W / 2 + 6, 6});
        p.addArc({W - c, c + 6}, c, -kPVInsetPi / 2, 0, false);
        p.addArc({W - c, H - 1 - c}, c, 0, kPVInsetPi / 2, false);
        p.addArc({c, H - 1 - c}, c, kPVInsetPi / 2, kPVInsetPi, false);
    } else {
        // Here the radius follows the height and the body starts at x 6, with the notch pointing
        // left to x 0 at H/2.
        const double c = kPVInsetCornerShare * H;
        p.addArc({c + 6, c}, c, kPVInsetPi, -kPVInsetPi / 2, false);
        p.addArc({W - c, c}, c, -kPVInsetPi / 2, 0, false);
        p.addArc({W - c, H - 1 - c}, c, 0, kPVInsetPi / 2, false);
        p.addArc({c + 6, H - 1 - c}, c, kPVInsetPi / 2, kPVInsetPi, false);
        p.lineTo({6, H / 2 + 6});
        p.lineTo({0, H / 2});
        p.lineTo({6, H / 2 - 6});
    }
    p.close();
    return p;
}

void PVConnectionPanelInsetView::draw(ui::GraphicsContext& ctx, const ui::Rect&) {
    ctx.clipToPath(renderPath(bounds()));
    ctx.setFillColor(ui::Color::white(0.9, 1.0));
    ctx.fillRect(bounds());
}
