/*
 * Lays out and draws the compound icon of up to n apps in a 256-point square. `thumbnailForPeers`
 * removes repeated apps by identity, asks `appRects` for one rectangle per remaining app, and then
 * draws. For three apps in one pipeline, `appRects` uses `threeAppLayout`, which reads only the
 * first three ports. Rectangles may extend past the square; in that case, drawing clips the icon
 * so that only part of it shows.
 */
#include "pavirel/util/PVThumbnailGenerator.h"

#include <cmath>

#include "platform/ui/BitmapContext.h"

namespace {

// Only the audio and MIDI sender types count; a filter is neither a sender nor a receiver.
bool isSender(PVPortType t) {
    return t == PVPortTypeAudioSender || t == PVPortTypeMIDISender;
}
// Counts as MIDI every enum value from `PVPortTypeMIDISender` through `PVPortTypeMIDIReceiver`
// inclusive, so the result depends on the enum's order.
bool isMIDI(PVPortType t) {
    return t >= PVPortTypeMIDISender && t <= PVPortTypeMIDIReceiver;
}
bool isReceiver(PVPortType t) {
    return t == PVPortTypeAudioReceiver || t == PVPortTypeMIDIReceiver;
}

// A missing port reads as the default, which is unknown and unable to receive MIDI, so fewer than
// three ports still pick a layout.
PVThumbnailPort portAt(const std::vector<PVThumbnailPort>& ports, size_t i) {
    return i < ports.size() ? ports[i] : PVThumbnailPort{};
}

}  // namespace

PVThumbnailThreeAppLayout PVThumbnailGenerator::threeAppLayout(const std::vector<PVThumbnailPort>& ports,
                                                               bool showsDestinations) {
    const PVThumbnailPort first = portAt(ports, 0), second = portAt(ports, 1), third = portAt(ports, 2);
    if (showsDestinations) {
        // For destinations the layout splits only when the third app receives: either its port is
        // a receiver, or the second port is MIDI and the third takes MIDI over IAA. Otherwise the
        // bottom split is used.
        const bool receiving = isReceiver(third.type) || (isMIDI(second.type) && third.canReceiveMIDIViaIAA);
        if (!receiving) return PVThumbnailThreeAppLayout::BottomSplit;
        return isReceiver(second.type) ? PVThumbnailThreeAppLayout::FirstSplit
                                       : PVThumbnailThreeAppLayout::LastSplit;
    }
    // For sources, two senders first make the third app the large half, a single first sender
    // makes the first app large, and anything else uses the bottom split.
    if (isSender(first.type) && isSender(second.type)) return PVThumbnailThreeAppLayout::LastSplit;
    if (isSender(first.type)) return PVThumbnailThreeAppLayout::FirstSplit;
    return PVThumbnailThreeAppLayout::BottomSplit;
}

std::vector<ui::Rect> PVThumbnailGenerator::appRects(size_t n, uint64_t pipelines,
                                                     const std::vector<PVThumbnailPort>& ports,
                                                     bool showsDestinations) {
    // The explicit layouts apply only to one pipeline; several pipelines always fall through to
    // the grid.
    if (pipelines == 1 && n == 1) return {{0, 0, 256, 256}};
    // Each icon is 256 wide but offset by half, so the first shows its right half on the left and
    // the second shows its left half on the right.
    if (pipelines == 1 && n == 2) return {{-128, 0, 256, 256}, {128, 0, 256, 256}};
    if (pipelines == 1 && n == 3) {
        switch (threeAppLayout(ports, showsDestinations)) {
            case PVThumbnailThreeAppLayout::FirstSplit:
                return {{-128, 0, 256, 256}, {128, 0, 128, 128}, {128, 128, 128, 128}};
            case PVThumbnailThreeAppLayout::LastSplit:
                return {{0, 0, 128, 128}, {0, 128, 128, 128}, {128, 0, 256, 256}};
            case PVThumbnailThreeAppLayout::BottomSplit:
                // The third rectangle is a full 256 square starting at y = 128, so only its top
                // half lands inside the thumbnail.
                return {{0, 0, 128, 128}, {128, 0, 128, 128}, {0, 128, 256, 256}};
        }
    }
    std::vector<ui::Rect> rects;
    if (n == 0) return rects;
    // The grid is about square. For n = 5: 3 columns, 2 rows, cell = min(85.33, 128) = 85.33, ox =
    // 0, and oy = round(42.67) = 43. The grid is centred vertically, and the sixth cell is left
    // empty.
    const float columns = std::ceil(std::sqrt(float(n)));
    const float rows = std::ceil(float(n) / columns);
    const double cell = std::min(kSide / columns, kSide / rows);
    const double ox = std::round((kSide - cell * columns) / 2);
    const double oy = std::round((kSide - cell * rows) / 2);
    const size_t cols = size_t(columns);
    for (size_t i = 0; i < n; ++i)
        rects.push_back({ox + cell * double(i % cols), oy + cell * double(i / cols), cell, cell});
    return rects;
}

// Each edge midpoint is joined to the next by a cubic whose two control points both sit on the
// corner between them, which rounds off the corner.
ui::Path PVThumbnailGenerator::squircleBezierPathInRect(const ui::Rect& r) {
    ui::Path p;
    p.moveTo({r.midX(), r.minY()});
    p.curveTo({r.minX(), r.minY()}, {r.minX(), r.minY()}, {r.minX(), r.midY()});
    p.curveTo({r.minX(), r.maxY()}, {r.minX(), r.maxY()}, {r.midX(), r.maxY()});
    p.curveTo({r.maxX(), r.maxY()}, {r.maxX(), r.maxY()}, {r.maxX(), r.midY()});
    p.curveTo({r.maxX(), r.minY()}, {r.maxX(), r.minY()}, {r.midX(), r.minY()});
    return p;
}

ui::ImagePtr PVThumbnailGenerator::newSquircleMaskForSize(ui::Size size, double borderWidth) {
    // Rounds the size to whole pixels; the inset of half the border width keeps the squircle off
    // the bitmap edge.
    const int w = int(std::lround(size.width)), h = int(std::lround(size.height));
    ui::BitmapContext context = ui::BitmapContext::withPixels(w, h, ui::Image::Format::Gray);
    const double inset = borderWidth / 2;
    context.setFillColor(ui::Color::white());
    context.fill(squircleBezierPathInRect({inset, inset, w - 2 * inset, h - 2 * inset}));
    return context.makeImage();
}

ui::ImagePtr PVThumbnailGenerator::thumbnailForPeers(const std::vector<PVThumbnailApp>& apps,
                                                     const std::vector<PVThumbnailPort>& ports,
                                                     uint64_t numberOfPipelines, ui::Color backgroundColor,
                                                     bool roundedCornersForSubIcons, bool applySquircleMask,
                                                     bool showsDestinations) {
    // Apps by identity: a repeated entry shares the place of its first occurrence.
    std::vector<const PVThumbnailApp*> distinct;
    for (const PVThumbnailApp& app : apps) {
        bool seen = false;
        // The search is quadratic and the first occurrence wins; the stored pointers point into
        // `apps`, which outlives this call.
        for (const PVThumbnailApp* d : distinct) seen = seen || d->identity == app.identity;
        if (!seen) distinct.push_back(&app);
    }
    const std::vector<ui::Rect> rects =
        appRects(distinct.size(), numberOfPipelines, ports, showsDestinations);

    ui::BitmapContext context({kSide, kSide}, 1.0);
    const ui::Rect whole{0, 0, kSide, kSide};
    // The mask is applied before anything is filled, so every later fill and icon is cut to the
    // squircle.
    if (applySquircleMask) context.clipToMask(whole, *newSquircleMaskForSize({kSide, kSide}, 1.0));
    context.setFillColor(ui::Color::black());
    // The black fill goes down first so that a translucent background composites over black. The
    // save/restore pair returns the fill state after the background is drawn.
    context.fillRect(whole);
    context.save();
    context.setFillColor(backgroundColor);
    context.fillRect(whole);
    context.restore();
    // The index bound on `rects` guards against a layout that returns fewer rectangles than there
    // are apps.
    for (size_t i = 0; i < distinct.size() && i < rects.size(); ++i) {
        // An app without an icon keeps its place, and the background shows there.
        if (!distinct[i]->icon) continue;
        const ui::Rect& r = rects[i];
        context.save();
        if (roundedCornersForSubIcons)
            context.clipToPath(ui::Path::roundedRect(r, kCornerRadiusFactor * r.size.width));
        context.drawImage(*distinct[i]->icon, r);
        context.restore();
    }
    return context.makeImage();
}
