/*
 * Builds paths as a flat list of move, line, cubic curve and close elements, turning rectangles,
 * rounded rectangles, ellipses, arcs and quadratic curves into those elements as they are added.
 * The builders keep a current point and the start of the current subpath: line, curve and
 * quadratic calls begin a subpath themselves when there is no current point, and close returns the
 * current point to the subpath start. Bounds and containment replay the elements into a per-thread
 * scratch Cairo context, ask Cairo, then clear that context's path again.
 */
#include "platform/ui/Path.h"

#include <cairo.h>

#include <cmath>
#include <numbers>

namespace ui {

namespace {

using std::numbers::pi;
// Control-point distance of a quarter circle drawn with one cubic curve.
constexpr double kKappa = 0.5522847498307936;

// A scratch Cairo context for geometric queries (extents, containment); one per thread.
cairo_t* scratchContext() {
    // thread_local gives each thread its own context, created on that thread's first call and
    // destroyed when the thread ends; the 1 by 1 surface only has to exist, since nothing is
    // drawn.
    thread_local struct Scratch {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
        cairo_t* cr = cairo_create(s);
        ~Scratch() {
            cairo_destroy(cr);
            cairo_surface_destroy(s);
        }
    } scratch;
    // The path and transform are reset on every call, so one query's leftovers never shift the
    // next.
    cairo_new_path(scratch.cr);
    cairo_identity_matrix(scratch.cr);
    return scratch.cr;
}

}  // namespace

Path Path::rect(const Rect& r) {
    Path p;
    p.addRect(r);
    return p;
}

Path Path::roundedRect(const Rect& r, double radius) {
    Path p;
    p.addRoundedRect(r, radius);
    return p;
}

Path Path::ellipse(const Rect& r) {
    Path p;
    p.addEllipse(r);
    return p;
}

void Path::moveTo(Point p) {
    elements_.push_back({Op::Move, {p, {}, {}}});
    current_ = subpathStart_ = p;
    hasCurrent_ = true;
}

void Path::lineTo(Point p) {
    // Without a current point a line becomes a move to p, so a Line element never starts a path.
    if (!hasCurrent_) return moveTo(p);
    elements_.push_back({Op::Line, {p, {}, {}}});
    current_ = p;
}

void Path::curveTo(Point c1, Point c2, Point end) {
    // A curve with no current point starts at its first control point.
    if (!hasCurrent_) moveTo(c1);
    elements_.push_back({Op::Curve, {c1, c2, end}});
    current_ = end;
}

void Path::quadCurveTo(Point control, Point end) {
    if (!hasCurrent_) moveTo(control);
    Point s = current_;
    // A quadratic equals the cubic whose controls lie two thirds of the way from each end toward
    // the quadratic control, e.g. start (0,0), control (3,0), end (3,3) give c1 (2,0) and c2
    // (3,1).
    Point c1 = s + (control - s) * (2.0 / 3.0);
    Point c2 = end + (control - end) * (2.0 / 3.0);
    curveTo(c1, c2, end);
}

void Path::addArc(Point center, double radius, double start, double end, bool clockwise) {
    // The sweep is brought into [0, 2π] when the angle grows and [-2π, 0] when it shrinks, e.g.
    // start 3π/2 to end 0 growing gives -3π/2 + 2π = π/2; anything longer becomes one full turn.
    double sweep = end - start;
    if (!clockwise) {
        while (sweep < 0) sweep += 2 * pi;
        if (sweep > 2 * pi) sweep = 2 * pi;
    } else {
        while (sweep > 0) sweep -= 2 * pi;
        if (sweep < -2 * pi) sweep = -2 * pi;
    }
    Point first{center.x + radius * std::cos(start), center.y + radius * std::sin(start)};
    if (hasCurrent_)
        lineTo(first);
    else
        moveTo(first);
    // A zero sweep or radius leaves only the move or line to the arc's start point.
    if (sweep == 0 || radius == 0) return;
    // One cubic per quarter turn or part of one, e.g. a sweep of 3π/4 gives 1.5, rounded up to 2;
    // the 1e-9 keeps an exact quarter turn from rounding up to 2.
    int segments = static_cast<int>(std::ceil(std::fabs(sweep) / (pi / 2) - 1e-9));
    if (segments < 1) segments = 1;
    double step = sweep / segments;
    // Control distance as a fraction of the radius: 4/3·tan(step/4), about 0.5523 for a quarter
    // turn, matching kKappa; a negative step makes it negative, flipping the tangents.
    double k = 4.0 / 3.0 * std::tan(step / 4);
    double a0 = start;
    for (int i = 0; i < segments; ++i) {
        double a1 = a0 + step;
        double c0 = std::cos(a0), s0 = std::sin(a0), c1 = std::cos(a1), s1 = std::sin(a1);
        Point p0{center.x + radius * c0, center.y + radius * s0};
        Point p1{center.x + radius * c1, center.y + radius * s1};
        // Each control sits on the tangent at its end point, k·radius away: the first runs forward
        // from p0, the second runs back from p1.
        curveTo({p0.x - k * radius * s0, p0.y + k * radius * c0},
                {p1.x + k * radius * s1, p1.y - k * radius * c1}, p1);
        a0 = a1;
    }
}

void Path::addRect(const Rect& r) {
    moveTo({r.x(), r.y()});
    lineTo({r.x() + r.width(), r.y()});
    lineTo({r.x() + r.width(), r.y() + r.height()});
    lineTo({r.x(), r.y() + r.height()});
    close();
}

void Path::addRoundedRect(const Rect& rect, double radius) {
    // standardized() handles negative width or height; the radius is capped at half the shorter
    // side, e.g. 100 by 40 with radius 30 gives 20.
    Rect r = rect.standardized();
    double rad = std::fmin(radius, std::fmin(r.width(), r.height()) / 2);
    // A zero or negative radius gives a plain rectangle.
    if (rad <= 0) return addRect(r);
    double k = rad * kKappa;
    double x0 = r.minX(), y0 = r.minY(), x1 = r.maxX(), y1 = r.maxY();
    // Starts just after the top-left corner, then runs each edge followed by its corner curve.
    moveTo({x0 + rad, y0});
    lineTo({x1 - rad, y0});
    curveTo({x1 - rad + k, y0}, {x1, y0 + rad - k}, {x1, y0 + rad});
    lineTo({x1, y1 - rad});
    curveTo({x1, y1 - rad + k}, {x1 - rad + k, y1}, {x1 - rad, y1});
    lineTo({x0 + rad, y1});
    curveTo({x0 + rad - k, y1}, {x0, y1 - rad + k}, {x0, y1 - rad});
    lineTo({x0, y0 + rad});
    curveTo({x0, y0 + rad - k}, {x0 + rad - k, y0}, {x0 + rad, y0});
    close();
}

void Path::addEllipse(const Rect& rect) {
    Rect r = rect.standardized();
    double rx = r.width() / 2, ry = r.height() / 2;
    double cx = r.midX(), cy = r.midY();
    double kx = rx * kKappa, ky = ry * kKappa;
    // Four quarter curves from the rightmost point; separate x and y control offsets let a
    // non-square rectangle give a stretched ellipse.
    moveTo({cx + rx, cy});
    curveTo({cx + rx, cy + ky}, {cx + kx, cy + ry}, {cx, cy + ry});
    curveTo({cx - kx, cy + ry}, {cx - rx, cy + ky}, {cx - rx, cy});
    curveTo({cx - rx, cy - ky}, {cx - kx, cy - ry}, {cx, cy - ry});
    curveTo({cx + kx, cy - ry}, {cx + rx, cy - ky}, {cx + rx, cy});
    close();
}

void Path::addPath(const Path& other) {
    // Replays the elements through the public builders, so this path's current point and subpath
    // start follow the added path.
    for (const Element& e : other.elements_) {
        switch (e.op) {
            case Op::Move: moveTo(e.p[0]); break;
            case Op::Line: lineTo(e.p[0]); break;
            case Op::Curve: curveTo(e.p[0], e.p[1], e.p[2]); break;
            case Op::Close: close(); break;
        }
    }
}

void Path::close() {
    // A close with no current point is ignored; hasCurrent_ stays set after a close, so the next
    // line continues from the subpath start.
    if (!hasCurrent_) return;
    elements_.push_back({Op::Close, {}});
    current_ = subpathStart_;
}

void Path::apply(const AffineTransform& t) {
    // All three slots of every element are transformed, unused ones included, and so are the
    // tracked points, so later builder calls continue from the transformed position.
    for (Element& e : elements_)
        for (Point& p : e.p) p = t.apply(p);
    current_ = t.apply(current_);
    subpathStart_ = t.apply(subpathStart_);
}

Path Path::transformed(const AffineTransform& t) const {
    Path p = *this;
    p.apply(t);
    return p;
}

void Path::appendTo(cairo_t* cr) const {
    for (const Element& e : elements_) {
        switch (e.op) {
            case Op::Move: cairo_move_to(cr, e.p[0].x, e.p[0].y); break;
            case Op::Line: cairo_line_to(cr, e.p[0].x, e.p[0].y); break;
            case Op::Curve:
                cairo_curve_to(cr, e.p[0].x, e.p[0].y, e.p[1].x, e.p[1].y, e.p[2].x, e.p[2].y);
                break;
            case Op::Close: cairo_close_path(cr); break;
        }
    }
}

Rect Path::bounds() const {
    // An empty path gives an empty rectangle without asking Cairo; otherwise Cairo's corner pair
    // becomes an origin and a size.
    if (elements_.empty()) return {};
    cairo_t* cr = scratchContext();
    appendTo(cr);
    double x0, y0, x1, y1;
    cairo_path_extents(cr, &x0, &y0, &x1, &y1);
    cairo_new_path(cr);
    return {x0, y0, x1 - x0, y1 - y0};
}

bool Path::contains(Point p, bool evenOdd) const {
    if (elements_.empty()) return false;
    cairo_t* cr = scratchContext();
    // The fill rule is set on every call because the scratch context keeps it between calls and
    // scratchContext() does not reset it.
    cairo_set_fill_rule(cr, evenOdd ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
    appendTo(cr);
    bool in = cairo_in_fill(cr, p.x, p.y);
    cairo_new_path(cr);
    return in;
}

bool Path::operator==(const Path& o) const {
    // Exact, element-by-element comparison including unused point slots, so the same shape built
    // from different elements compares unequal.
    if (elements_.size() != o.elements_.size()) return false;
    for (size_t i = 0; i < elements_.size(); ++i) {
        const Element &a = elements_[i], &b = o.elements_[i];
        if (a.op != b.op) return false;
        for (int k = 0; k < 3; ++k)
            if (!(a.p[k] == b.p[k])) return false;
    }
    return true;
}

}  // namespace ui
