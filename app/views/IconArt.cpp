/*
 * Draws the app's control images from vector paths and turns the drawings into bitmaps. Each Icon
 * entry pairs a bundle name and a size in points with a drawing function. makeIcons builds the
 * table, all() keeps one copy of it for the program's life, and find looks entries up by name.
 * render makes a fresh bitmap context at the requested pixels per point, makes it current, and
 * lets the entry's function draw in point coordinates; fileName gives the matching PNG name. The
 * drawing helpers below keep no state of their own and work only on the context they are handed.
 */
#include "app/views/IconArt.h"

#include <cmath>
#include <initializer_list>

#include "app/views/Theme.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/Path.h"

namespace icons {

namespace {

using ui::Color;
using ui::GraphicsContext;
using ui::Path;
using ui::Point;
using ui::Rect;
using ui::Size;

constexpr double kPi = 3.14159265358979323846;
// Glyph colour of the icons that the app tints (template images): drawn black, used as alpha.
constexpr Color kInk = Color::black();

// Builds a closed three-point path. Callers fill it, and also stroke it where round joins should
// soften the corners.
Path triangle(Point a, Point b, Point c) {
    Path p;
    p.moveTo(a);
    p.lineTo(b);
    p.lineTo(c);
    p.close();
    return p;
}

// Sets colour, width and cap inside save/restore, so they do not carry into the caller's later
// drawing.
void strokeLine(GraphicsContext& g, Point a, Point b, double width, Color c) {
    g.save();
    g.setStrokeColor(c);
    g.setLineWidth(width);
    g.setLineCap(ui::LineCap::Round);
    g.strokeLine(a, b);
    g.restore();
}

// Measures the string with a layout in the same font, then offsets the drawing point by half the
// measured width and height from the box's centre. Callers pass the box nudged half a point right.
void centredText(GraphicsContext& g, const std::string& text, const Rect& box, const ui::Font& font, Color c) {
    ui::TextStyle style;
    style.font = font;
    style.color = c;
    style.alignment = ui::TextAlignment::Left;
    ui::TextLayout layout(text, style);
    Size s = layout.size();
    g.drawText(text, Point(box.midX() - s.width / 2, box.midY() - s.height / 2), font, c);
}

// --- transport

void drawPlay(GraphicsContext& g, Size s) {
    // The disc is inset one point on each side. The triangle's sizes come from r, a fifth of the
    // width. At 72 points r is 14.4, so the base runs at x 25.92 from y 21.6 to 50.4 and the tip
    // is at (51.12, 36).
    g.setFillColor(ThemeDarkColor);
    g.fillEllipse(Rect(1, 1, s.width - 2, s.height - 2));
    double cx = s.width / 2, cy = s.height / 2, r = s.width * 0.2;
    Path tri = triangle({cx - r * 0.7, cy - r}, {cx - r * 0.7, cy + r}, {cx + r * 1.05, cy});
    g.setFillColor(Color::white());
    g.save();
    g.setLineJoin(ui::LineJoin::Round);
    g.setLineWidth(3);
    g.setStrokeColor(Color::white());
    // Filling and then stroking the same path with a 3-point, round-joined white line grows the
    // triangle by 1.5 points and rounds its corners.
    g.fill(tri);
    g.stroke(tri);
    g.restore();
}

void drawPause(GraphicsContext& g, Size s) {
    g.setFillColor(ThemeDarkColor);
    g.fillEllipse(Rect(1, 1, s.width - 2, s.height - 2));
    // Each bar edge sits 0.6 w from the centre line, so the pair is symmetric. At 72 points w is
    // 7.92 and h is 25.92, and the bars start at x 23.328 and 40.752.
    double cx = s.width / 2, cy = s.height / 2, h = s.height * 0.36, w = s.width * 0.11;
    g.setFillColor(Color::white());
    g.fill(Path::roundedRect(Rect(cx - w * 1.6, cy - h / 2, w, h), 2));
    g.fill(Path::roundedRect(Rect(cx + w * 0.6, cy - h / 2, w, h), 2));
}

void drawSkip(GraphicsContext& g, Size s, bool forward) {
    // Two triangles, each w wide, are laid tip to base. At 52 points w is 14.04 and x0 is 11.96,
    // so they cover 11.96 to 26 and 26 to 40.04, centred on the image.
    double cy = s.height / 2, h = s.height * 0.2, w = s.width * 0.27;
    double x0 = s.width / 2 - w;
    g.save();
    // Rewind is the forward glyph mirrored: translating by the width and then scaling x by -1 maps
    // x to width minus x. The restore at the end undoes this.
    if (!forward) {
        g.translate(s.width, 0);
        g.scale(-1, 1);
    }
    g.setFillColor(ThemeDarkColor);
    g.setStrokeColor(ThemeDarkColor);
    g.setLineJoin(ui::LineJoin::Round);
    g.setLineWidth(2);
    for (int i = 0; i < 2; ++i) {
        double x = x0 + i * w;
        Path tri = triangle({x, cy - h}, {x, cy + h}, {x + w, cy});
        g.fill(tri);
        g.stroke(tri);
    }
    g.restore();
}

void drawStep(GraphicsContext& g, Size s, bool plus) {
    Rect ring(2, 2, s.width - 4, s.height - 4);
    g.setStrokeColor(ThemeDarkColor);
    g.setLineWidth(2);
    // At 40 points the ring is inset to (2.5, 2.5, 35, 35), and the minus and plus arms run 8
    // points either side of centre, from 12 to 28.
    g.strokeEllipse(ring.insetBy(0.5, 0.5));
    double cx = s.width / 2, cy = s.height / 2, a = s.width * 0.2;
    strokeLine(g, {cx - a, cy}, {cx + a, cy}, 2.5, ThemeDarkColor);
    if (plus) strokeLine(g, {cx, cy - a}, {cx, cy + a}, 2.5, ThemeDarkColor);
}

// --- loop and markers

void drawLoopGlyph(GraphicsContext& g, Size s, Color c) {
    // Draws a stadium outline with an arrowhead on each straight edge. At 48 points half is 14.4
    // and r is 9.6, so the half-circles are centred at x 28.8 and 19.2, and the straight edges run
    // at y 14.4 and 33.6.
    double cx = s.width / 2, cy = s.height / 2;
    double half = s.width * 0.3, r = s.height * 0.2;
    Path stadium;
    stadium.addArc({cx + half - r, cy}, r, -kPi / 2, kPi / 2, false);
    stadium.addArc({cx - half + r, cy}, r, kPi / 2, 3 * kPi / 2, false);
    stadium.close();
    g.save();
    g.setStrokeColor(c);
    g.setLineWidth(3);
    g.stroke(stadium);
    g.setFillColor(c);
    double a = 5.5;
    // With a = 5.5, the upper head points right with its tip at cx + 6.5, and the lower head
    // points left with its tip at cx - 6.5. The arrows therefore run clockwise round the loop on
    // screen.
    g.fill(triangle({cx + 1 - a, cy - r - a}, {cx + 1 - a, cy - r + a}, {cx + 1 + a, cy - r}));
    g.fill(triangle({cx - 1 + a, cy + r - a}, {cx - 1 + a, cy + r + a}, {cx - 1 - a, cy + r}));
    g.restore();
}

void drawLoopNormal(GraphicsContext& g, Size s) { drawLoopGlyph(g, s, ThemeDarkColor); }
void drawLoopSelected(GraphicsContext& g, Size s) { drawLoopGlyph(g, s, Color::white()); }

void drawLoopSelectedBackground(GraphicsContext& g, Size s) {
    // An accent rounded square, 2 points in from each edge, drawn behind the selected loop glyph.
    g.setFillColor(ThemeAccentColor);
    g.fill(Path::roundedRect(Rect(2, 2, s.width - 4, s.height - 4), 10));
}

// A loop point: a line with its lettered flag, hanging left (A) or right (B) of it, as on
// the waveform.
void drawLoopPoint(GraphicsContext& g, Size s, bool isA) {
    // The 3-point line shares the flag box's outer edge. For A at 48 points, lineX is 33.5 and the
    // box spans 14.5 to 36.5, ending where the line ends. For B, lineX is 11.5 and the box spans
    // 11.5 to 33.5, starting with the line.
    double flag = 22;
    double lineX = isA ? s.width / 2 + flag / 2 - 1.5 : s.width / 2 - flag / 2 - 1.5;
    double top = 8, bottom = s.height - 8;
    g.setFillColor(ThemeAccentColor);
    g.fill(Path::roundedRect(Rect(lineX, top, 3, bottom - top), 1.5));
    Rect box(isA ? lineX - flag + 3 : lineX, top, flag, flag);
    g.fill(Path::roundedRect(box, 4));
    centredText(g, isA ? "A" : "B", box.offsetBy(0.5, 0), ui::Font::boldSystem(15), Color::white());
}

void drawA(GraphicsContext& g, Size s) { drawLoopPoint(g, s, true); }
void drawB(GraphicsContext& g, Size s) { drawLoopPoint(g, s, false); }

void drawMark(GraphicsContext& g, Size s) {
    // Draws a stem from y 18 down to 8 points above the bottom. It is topped by a 22-point disc
    // centred at (cx, 17), with a white plus of 11-point arms centred in the disc.
    double cx = s.width / 2;
    g.setFillColor(ThemeAccentColor);
    g.fill(Path::roundedRect(Rect(cx - 1.5, 18, 3, s.height - 26), 1.5));
    g.fillEllipse(Rect(cx - 11, 6, 22, 22));
    strokeLine(g, {cx - 5.5, 17}, {cx + 5.5, 17}, 2.5, Color::white());
    strokeLine(g, {cx, 11.5}, {cx, 22.5}, 2.5, Color::white());
}

// --- header

void musicNote(GraphicsContext& g, Point origin, double scale, Color c) {
    // Translates to origin and then scales, so the 24-unit glyph covers 24 × scale points from
    // origin. Each head is moved to its centre before rotating by -0.35 radians, so it tilts about
    // its own centre. The nested save/restore undoes each tilt before the next step.
    g.save();
    g.translate(origin.x, origin.y);
    g.scale(scale, scale);
    g.setFillColor(c);
    // Two beamed eighth notes on a 24 x 24 grid.
    g.save();
    g.translate(6.5, 18);
    g.rotate(-0.35);
    g.fillEllipse(Rect(-4, -3, 8, 6));
    g.restore();
    g.save();
    g.translate(18.5, 16);
    g.rotate(-0.35);
    g.fillEllipse(Rect(-4, -3, 8, 6));
    g.restore();
    // Each stem rises from the right side of its head. The beam is a quadrilateral 4 units thick,
    // running from the left stem's top to the right stem's outer edge at 22.8 (21 + 1.8).
    g.fillRect(Rect(9, 5, 1.8, 13));
    g.fillRect(Rect(21, 3, 1.8, 13));
    Path beam;
    beam.moveTo({9, 5});
    beam.lineTo({22.8, 2});
    beam.lineTo({22.8, 6});
    beam.lineTo({9, 9});
    beam.close();
    g.fill(beam);
    g.restore();
}

void drawNewSong(GraphicsContext& g, Size s) {
    // At 64 points the note's scale is 1.6, so its grid spans 38.4 points from (12.8, 12.8),
    // centred in the tile. The border is inset half a point so the whole 1-point line falls within
    // the filled tile.
    Rect tile(2, 2, s.width - 4, s.height - 4);
    g.setFillColor(Color::rgb255(234, 240, 245));
    g.fill(Path::roundedRect(tile, 10));
    g.setStrokeColor(ThemeLineColor);
    g.setLineWidth(1);
    g.stroke(Path::roundedRect(tile.insetBy(0.5, 0.5), 10));
    musicNote(g, {s.width * 0.2, s.height * 0.2}, s.width * 0.6 / 24, ThemeWaveformColor);
    // A "+" badge: choosing a song is what the button does.
    Rect badge(s.width - 24, s.height - 24, 20, 20);
    // The badge is a 20-point disc 4 points in from the bottom-right corner; at 64 points it spans
    // 40 to 60. Its plus has 5-point arms.
    g.setFillColor(ThemeAccentColor);
    g.fillEllipse(badge);
    strokeLine(g, {badge.midX() - 5, badge.midY()}, {badge.midX() + 5, badge.midY()}, 2.2, Color::white());
    strokeLine(g, {badge.midX(), badge.midY() - 5}, {badge.midX(), badge.midY() + 5}, 2.2, Color::white());
}

// The app's own icon, which other apps on the bus show for it: the note of the song
// button in white on a dark tile, with the accent loop arrow of practising a passage.
void drawAppIcon(GraphicsContext& g, Size s) {
    // The corner radius is 22% of the width, 16.72 at 76 points. The note's grid is 56% of the
    // width, 42.56 points, starting at (16.72, 18.24).
    const double r = s.width * 0.22;
    g.setFillColor(ThemeDarkColor);
    g.fill(Path::roundedRect(Rect(0, 0, s.width, s.height), r));
    musicNote(g, {s.width * 0.22, s.height * 0.24}, s.width * 0.56 / 24, Color::white());
    g.save();
    g.setStrokeColor(ThemeAccentColor);
    g.setLineWidth(s.width * 0.055);
    g.setLineCap(ui::LineCap::Round);
    const double cx = s.width / 2, cy = s.height / 2, radius = s.width * 0.36;
    Path arc;
    // The arc runs from 0.15π to 0.85π around the centre, with a radius of 36% of the width (27.36
    // at 76). It is stroked in the accent colour, 5.5% of the width thick, with round caps.
    arc.addArc({cx, cy}, radius, kPi * 0.15, kPi * 0.85, true);
    g.stroke(arc);
    g.restore();
    // The arrow head at the arc's end (lower left), pointing on round the circle.
    const double a = kPi * 0.85, hx = cx + radius * std::cos(a), hy = cy + radius * std::sin(a);
    // At 76 points the arc's end is about (13.62, 50.42) and t is 5.32. The triangle's corners are
    // offsets from that point in multiples of t, so the head scales with the icon.
    const double t = s.width * 0.07;
    g.setFillColor(ThemeAccentColor);
    g.fill(triangle({hx - t * 1.2, hy + t * 0.2}, {hx + t * 0.9, hy + t * 0.9}, {hx + t * 0.1, hy - t * 1.3}));
}

void drawSettings(GraphicsContext& g, Size s) {
    // Three tracks sit at 30, 50 and 70% of the height, between 20% and 80% of the width. Each
    // knob sits at its fraction along the track; at 40 points the first knob is at 8 + 24 × 0.65 =
    // 23.6.
    double left = s.width * 0.2, right = s.width * 0.8;
    double ys[3] = {s.height * 0.3, s.height * 0.5, s.height * 0.7};
    double knobs[3] = {0.65, 0.35, 0.55};
    for (int i = 0; i < 3; ++i) {
        strokeLine(g, {left, ys[i]}, {right, ys[i]}, 2, kInk);
        double x = left + (right - left) * knobs[i];
        // The knob is filled white before its ink ring is stroked, so the track under it is
        // covered and the knob reads as hollow.
        g.setFillColor(Color::white());
        g.fillEllipse(Rect(x - 4, ys[i] - 4, 8, 8));
        g.setStrokeColor(kInk);
        g.setLineWidth(2);
        g.strokeEllipse(Rect(x - 4, ys[i] - 4, 8, 8));
    }
}

// Saves the context and sets it up for 2-point ink outlines with round joins and caps.
void beginRoundOutline(GraphicsContext& g) {
    // Every caller must follow this with g.restore(); otherwise the saved state and these stroke
    // settings stay on the context.
    g.save();
    g.setStrokeColor(kInk);
    g.setLineWidth(2);
    g.setLineJoin(ui::LineJoin::Round);
    g.setLineCap(ui::LineCap::Round);
}

void drawExport(GraphicsContext& g, Size s) {
    // The tray is an open path. At 40 points it starts at x 14, goes out to 10, runs down, across
    // and up to 30, and ends at x 26. This leaves a 12-point gap at the top for the arrow's shaft.
    double cx = s.width / 2;
    beginRoundOutline(g);
    Path tray;
    tray.moveTo({cx - 6, s.height * 0.42});
    tray.lineTo({s.width * 0.25, s.height * 0.42});
    tray.lineTo({s.width * 0.25, s.height * 0.82});
    tray.lineTo({s.width * 0.75, s.height * 0.82});
    tray.lineTo({s.width * 0.75, s.height * 0.42});
    tray.lineTo({cx + 6, s.height * 0.42});
    g.stroke(tray);
    Path arrow;
    // The chevron's point is at 15% of the height. The shaft is drawn after restore by strokeLine,
    // from 16% to 60% of the height, through the tray's gap.
    arrow.moveTo({cx - 5.5, s.height * 0.27});
    arrow.lineTo({cx, s.height * 0.15});
    arrow.lineTo({cx + 5.5, s.height * 0.27});
    g.stroke(arrow);
    g.restore();
    strokeLine(g, {cx, s.height * 0.16}, {cx, s.height * 0.6}, 2, kInk);
}

void drawHelp(GraphicsContext& g, Size s) {
    // The ring spans the middle 64% of the image. The bold question mark is 36% of the height
    // (14.4 points at 40) and is centred in the ring.
    Rect ring(s.width * 0.18, s.height * 0.18, s.width * 0.64, s.height * 0.64);
    g.setStrokeColor(kInk);
    g.setLineWidth(2);
    g.strokeEllipse(ring);
    centredText(g, "?", ring.offsetBy(0.5, 0), ui::Font::boldSystem(s.height * 0.36), kInk);
}

// --- video pane

void drawCorners(GraphicsContext& g, Size s, bool inward) {
    // Draws one L-shaped arrowhead per quadrant, with sx and sy choosing the quadrant. The L's
    // corner is the arrow's point, and a diagonal shaft leaves it along (dx, dy) stretched by 1.2.
    double cx = s.width / 2, cy = s.height / 2, d = 3, len = 5;
    g.save();
    g.setStrokeColor(ThemeDarkColor);
    g.setLineWidth(1.8);
    g.setLineCap(ui::LineCap::Round);
    g.setLineJoin(ui::LineJoin::Round);
    for (int sx : {-1, 1}) {
        for (int sy : {-1, 1}) {
            // The corner of the arrow: at the centre's side when the arrows point inward.
            double ox = inward ? cx + sx * d : cx + sx * (d + len + 2);
            double oy = inward ? cy + sy * d : cy + sy * (d + len - 1);
            // Inward on the 24 × 20 image with sx = sy = 1, the point is at (15, 13) near the
            // centre, and the legs and shaft run outward to (21, 19). Outward, the point is at
            // (22, 17) near the image corner, and they run back to (16, 11).
            double dx = inward ? sx * len : -sx * len;
            double dy = inward ? sy * len : -sy * len;
            Path p;
            p.moveTo({ox + dx, oy});
            p.lineTo({ox, oy});
            p.lineTo({ox, oy + dy});
            g.stroke(p);
            strokeLine(g, {ox, oy}, {ox + dx * 1.2, oy + dy * 1.2}, 1.8, ThemeDarkColor);
        }
    }
    g.restore();
}

void drawMinimize(GraphicsContext& g, Size s) { drawCorners(g, s, true); }
void drawExpand(GraphicsContext& g, Size s) { drawCorners(g, s, false); }

// --- empty state

void drawEmptyState(GraphicsContext& g, Size s) {
    // A strip of waveform bars under a large note: "a song goes here".
    double base = s.height * 0.78;
    double heights[13] = {6, 12, 20, 14, 26, 34, 22, 30, 18, 24, 12, 16, 8};
    double barW = 4, gap = 3.5;
    // At 120 points the 13 bars and 12 gaps total 52 + 42 = 94 points, so the strip starts at x 13
    // and is centred. Each bar is centred vertically on base, which is 74.88 at 96 points high.
    double total = 13 * barW + 12 * gap;
    double x = (s.width - total) / 2;
    g.setFillColor(ThemeLineColor);
    for (double h : heights) {
        g.fill(Path::roundedRect(Rect(x, base - h / 2, barW, h), 2));
        x += barW + gap;
    }
    // The note's grid is 40% of the width, 48 points at 120, and starts at x 36, so it is centred
    // above the bars.
    musicNote(g, {s.width * 0.3, s.height * 0.06}, s.width * 0.4 / 24, ThemeWaveformColor);
}

// --- settings screen (template images, tinted where they are shown)

// An open line through `points` in ink, with round caps and joins.
void strokeInkPolyline(GraphicsContext& g, std::initializer_list<Point> points, double width) {
    // The first point starts the path and each later one extends it. The path is never closed, so
    // a closed shape must repeat its first point.
    Path line;
    bool first = true;
    for (Point p : points) {
        if (first) line.moveTo(p);
        else line.lineTo(p);
        first = false;
    }
    g.save();
    g.setStrokeColor(kInk);
    g.setLineWidth(width);
    g.setLineCap(ui::LineCap::Round);
    g.setLineJoin(ui::LineJoin::Round);
    g.stroke(line);
    g.restore();
}

void drawNavigationLeft(GraphicsContext& g, Size s) {
    double w = s.width, h = s.height;
    // A chevron with its point at 30% of the width. At 22 points it runs (13.64, 3.96), (6.6, 11),
    // (13.64, 18.04).
    strokeInkPolyline(g, {{w * 0.62, h * 0.18}, {w * 0.3, h * 0.5}, {w * 0.62, h * 0.82}}, 2.6);
}

// An arrow leaving a box: the link leads out of the app.
void drawLink(GraphicsContext& g, Size s) {
    // The box outline stops at 45% across its top and 55% up its right side, leaving the
    // upper-right corner open. The shaft leaves through that opening toward the filled head, whose
    // tip is at (0.86, 0.14) of the size.
    double w = s.width, h = s.height;
    strokeInkPolyline(g, {{w * 0.45, h * 0.22}, {w * 0.2, h * 0.22}, {w * 0.2, h * 0.8}, {w * 0.78, h * 0.8},
                          {w * 0.78, h * 0.55}},
                      1.8);
    strokeLine(g, {w * 0.45, h * 0.55}, {w * 0.8, h * 0.2}, 1.8, kInk);
    g.setFillColor(kInk);
    g.fill(triangle({w * 0.86, h * 0.14}, {w * 0.58, h * 0.16}, {w * 0.84, h * 0.42}));
}

// Strokes a line through `points` (fractions of the image's size) in the export menu's
// style: 2 points wide, round joins and caps.
void strokeMenuOutline(GraphicsContext& g, Size s, std::initializer_list<Point> points) {
    // Scales each fraction by the image's width and height, so on a 32-point image (0.55, 0.18)
    // lands at (17.6, 5.76).
    beginRoundOutline(g);
    Path path;
    bool first = true;
    for (Point p : points) {
        const Point at{s.width * p.x, s.height * p.y};
        if (first) path.moveTo(at);
        else path.lineTo(at);
        first = false;
    }
    g.stroke(path);
    g.restore();
}

// The export menu's "Open In..." image: a document with an arrow leaving it.
void drawShareExport(GraphicsContext& g, Size s) {
    // The head is a stroked chevron meeting at (0.84, 0.16), which is (26.88, 5.12) at 32 points.
    // The shaft runs from there to (0.46, 0.54).
    strokeMenuOutline(g, s, {{0.55, 0.18}, {0.22, 0.18}, {0.22, 0.84}, {0.70, 0.84}, {0.70, 0.60}});
    strokeMenuOutline(g, s, {{0.68, 0.16}, {0.84, 0.16}, {0.84, 0.32}});
    strokeMenuOutline(g, s, {{0.84, 0.16}, {0.46, 0.54}});
}

// The export menu's "Email" image: an envelope.
void drawEmailExport(GraphicsContext& g, Size s) {
    // The rectangle is closed by repeating its first point. The flap is a V down to the middle, at
    // 54% of the height.
    strokeMenuOutline(g, s, {{0.16, 0.26}, {0.84, 0.26}, {0.84, 0.74}, {0.16, 0.74}, {0.16, 0.26}});
    strokeMenuOutline(g, s, {{0.16, 0.26}, {0.50, 0.54}, {0.84, 0.26}});
}

// The import menu's "Music Library" image: a beamed pair of notes.
void drawMusicImport(GraphicsContext& g, Size s) {
    musicNote(g, {s.width * 0.1, s.height * 0.12}, s.width / 30, kInk);
}

// The import menu's "Video Library" image: a strip of film.
void drawVideoImport(GraphicsContext& g, Size s) {
    // Two verticals split the frame into side strips 16% of the width wide. Rungs at 30, 50 and
    // 70% of the height cross only those strips.
    strokeMenuOutline(g, s, {{0.18, 0.16}, {0.82, 0.16}, {0.82, 0.84}, {0.18, 0.84}, {0.18, 0.16}});
    strokeMenuOutline(g, s, {{0.34, 0.16}, {0.34, 0.84}});
    strokeMenuOutline(g, s, {{0.66, 0.16}, {0.66, 0.84}});
    for (double y : {0.30, 0.50, 0.70}) {
        strokeMenuOutline(g, s, {{0.18, y}, {0.34, y}});
        strokeMenuOutline(g, s, {{0.66, y}, {0.82, y}});
    }
}

// A video camera: a body and its lens hood, in the box at (x, y) of w x h (fractions of the image).
void videoCamera(GraphicsContext& g, Size s, double x, double y, double w, double h) {
    // at maps fractions of the camera box to fractions of the image, which strokeMenuOutline then
    // scales. For drawTakeVideo's box, at(0.65, 0.25) gives (0.626, 0.3), which is (20.03, 9.6) at
    // 32 points.
    auto at = [&](double fx, double fy) { return Point{x + w * fx, y + h * fy}; };
    strokeMenuOutline(g, s, {at(0.05, 0.25), at(0.65, 0.25), at(0.65, 0.75), at(0.05, 0.75), at(0.05, 0.25)});
    // The hood is narrow where it meets the body (42 to 58% of the box height) and full height at
    // its front.
    strokeMenuOutline(g, s, {at(0.65, 0.42), at(0.95, 0.25), at(0.95, 0.75), at(0.65, 0.58)});
}

// The import menu's "Take a Video" image.
void drawTakeVideo(GraphicsContext& g, Size s) {
    videoCamera(g, s, 0.08, 0.1, 0.84, 0.8);
}

// The access popups' pictures: what was refused, struck through.
void strikeThrough(GraphicsContext& g, Size s) {
    // Draws a red bar from lower left to upper right, one 24th of the width thick (4 points at
    // 96). Callers draw it last so it lies over the picture.
    strokeLine(g, {s.width * 0.12, s.height * 0.88}, {s.width * 0.88, s.height * 0.12}, s.width / 24,
               Color::rgb255(200, 40, 40));
}

void drawCameraDenied(GraphicsContext& g, Size s) {
    videoCamera(g, s, 0.12, 0.15, 0.76, 0.7);
    strikeThrough(g, s);
}

void drawMicDenied(GraphicsContext& g, Size s) {
    // Draws a capsule, then a U-shaped cradle round its lower part, a stem and a base.
    strokeMenuOutline(g, s, {{0.42, 0.18}, {0.58, 0.18}, {0.58, 0.55}, {0.42, 0.55}, {0.42, 0.18}});
    strokeMenuOutline(g, s,
                      {{0.30, 0.45}, {0.30, 0.60}, {0.40, 0.70}, {0.60, 0.70}, {0.70, 0.60}, {0.70, 0.45}});
    strokeMenuOutline(g, s, {{0.50, 0.70}, {0.50, 0.84}});
    strokeMenuOutline(g, s, {{0.38, 0.84}, {0.62, 0.84}});
    strikeThrough(g, s);
}

void drawMusicLibraryDenied(GraphicsContext& g, Size s) {
    // At 96 points the scale is 96/34, so the note's grid spans about 67.8 points from (13.44,
    // 15.36).
    musicNote(g, {s.width * 0.14, s.height * 0.16}, s.width / 34, kInk);
    strikeThrough(g, s);
}

std::vector<Icon> makeIcons() {
    // Each entry holds a bundle name, a size in points and a drawing function. The lambdas fix the
    // flag of a shared drawer to fit the two-argument draw signature. This order is the order
    // all() returns.
    return {
        {"PlayButtonIcon", {72, 72}, drawPlay},
        {"PauseButtonIcon", {72, 72}, drawPause},
        {"RewindButtonIcon", {52, 52}, [](GraphicsContext& g, Size s) { drawSkip(g, s, false); }},
        {"FastFwdButtonIcon", {52, 52}, [](GraphicsContext& g, Size s) { drawSkip(g, s, true); }},
        {"StepDownButtonIcon", {40, 40}, [](GraphicsContext& g, Size s) { drawStep(g, s, false); }},
        {"StepUpButtonIcon", {40, 40}, [](GraphicsContext& g, Size s) { drawStep(g, s, true); }},
        {"LoopMarkersButtonIcon", {48, 48}, drawLoopNormal},
        {"LoopMarkersSelectedButtonIcon", {48, 48}, drawLoopSelected},
        {"LoopMarkersSelectedBackgroundButtonIcon", {48, 48}, drawLoopSelectedBackground},
        {"AMarkerButtonIcon", {48, 48}, drawA},
        {"BMarkerButtonIcon", {48, 48}, drawB},
        {"MarkButtonIcon", {48, 48}, drawMark},
        {"NewSongButtonIcon", {64, 64}, drawNewSong},
        {"SettingsButtonIcon", {40, 40}, drawSettings},
        {"ExportButtonIcon", {40, 40}, drawExport},
        {"HelpButtonIcon", {40, 40}, drawHelp},
        {"MinimizeButtonIcon", {24, 20}, drawMinimize},
        {"ExpandButtonIcon", {24, 20}, drawExpand},
        {"EmptyStateIcon", {120, 96}, drawEmptyState},
        {"Navigation_Left", {22, 22}, drawNavigationLeft},
        {"link", {22, 22}, drawLink},
        {"share_export_icon", {32, 32}, drawShareExport},
        {"email_export_icon", {32, 32}, drawEmailExport},
        {"music_import_icon", {32, 32}, drawMusicImport},
        {"video_import_icon", {32, 32}, drawVideoImport},
        {"TakeVideoButtonIcon", {32, 32}, drawTakeVideo},
        {"CameraAccessDenied", {96, 96}, drawCameraDenied},
        {"MicAccessDenied", {96, 96}, drawMicDenied},
        {"MusicLibraryAccessDenied", {96, 96}, drawMusicLibraryDenied},
        {"AppIcon76x76", {76, 76}, drawAppIcon},
    };
}

}  // namespace

const std::vector<Icon>& all() {
    // A function-local static, built on the first call with C++11's thread-safe initialisation and
    // never changed afterwards. References and pointers into it stay valid for the rest of the
    // program.
    static const std::vector<Icon> icons = makeIcons();
    return icons;
}

const Icon* find(const std::string& name) {
    // Scans in table order and returns the first entry whose name matches, or nullptr when none
    // does.
    for (const Icon& i : all())
        if (i.name == name) return &i;
    return nullptr;
}

ui::ImagePtr render(const Icon& icon, double scale) {
    // A new context per call means state a drawing leaves set never reaches the next icon. At
    // scale 2, PlayButtonIcon gives 144 × 144 pixels. draw still receives the size in points.
    ui::BitmapContext ctx(icon.size, scale);
    ui::GraphicsContext::CurrentScope scope(ctx);
    icon.draw(ctx, icon.size);
    return ctx.makeImage();
}

std::string fileName(const Icon& icon, int scale) {
    return scale <= 1 ? icon.name + ".png" : icon.name + "@" + std::to_string(scale) + "x.png";
}

}  // namespace icons
