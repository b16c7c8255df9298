#pragma once
// ui::Path — a resolution-independent outline made of moves, lines, cubic curves and
// closes. Arcs, ellipses and rounded rectangles are converted to cubic curves as they are
// added, so a path can be transformed exactly. Paths are plain values.

#include <vector>

#include "platform/ui/AffineTransform.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo cairo_t;

namespace ui {

class Path {
public:
    enum class Op { Move, Line, Curve, Close };
    struct Element {
        Op op;
        Point p[3];  // Move/Line: p[0]; Curve: control 1, control 2, end point
    };

    Path() = default;
    static Path rect(const Rect& r);
    static Path roundedRect(const Rect& r, double radius);
    static Path ellipse(const Rect& r);

    void moveTo(Point p);
    void lineTo(Point p);
    void curveTo(Point c1, Point c2, Point end);
    void quadCurveTo(Point control, Point end);
    // An arc about `center`. With clockwise false the angle grows from `start` to `end`
    // (with y down that turns visually clockwise on screen); with clockwise true it
    // shrinks. A current point is joined to the arc's start by a line; without one the
    // arc starts a new subpath.
    void addArc(Point center, double radius, double start, double end, bool clockwise);
    void addRect(const Rect& r);
    void addRoundedRect(const Rect& r, double radius);
    void addEllipse(const Rect& r);
    void addPath(const Path& other);
    void close();

    bool isEmpty() const { return elements_.empty(); }
    const std::vector<Element>& elements() const { return elements_; }
    bool hasCurrentPoint() const { return hasCurrent_; }
    Point currentPoint() const { return current_; }

    void apply(const AffineTransform& t);
    Path transformed(const AffineTransform& t) const;
    // Smallest rectangle holding every point of the path, control points excluded.
    Rect bounds() const;
    // Non-zero winding (or even-odd) containment, as filling would paint it.
    bool contains(Point p, bool evenOdd = false) const;

    // Appends the path to a Cairo context's current path.
    void appendTo(cairo_t* cr) const;

    bool operator==(const Path& o) const;

private:
    std::vector<Element> elements_;
    Point current_, subpathStart_;
    bool hasCurrent_ = false;
};

}  // namespace ui
