/*
 * Rectangle operations work on the standardized form, so a rectangle with a negative width or
 * height acts like its flipped counterpart; geometry values format as brace strings.
 */
#include "platform/ui/Geometry.h"

#include <algorithm>
#include <cstdio>

namespace ui {

Rect Rect::standardized() const { return {minX(), minY(), std::fabs(size.width), std::fabs(size.height)}; }

bool Rect::contains(Point p) const {
    // Half-open: {0, 0, 10, 10} contains (0, 0) but not (10, 5).
    return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
}

bool Rect::contains(const Rect& r) const {
    return r.minX() >= minX() && r.maxX() <= maxX() && r.minY() >= minY() && r.maxY() <= maxY();
}

bool Rect::intersects(const Rect& r) const {
    // Comparisons are strict, so two rectangles that share only an edge do not intersect.
    return minX() < r.maxX() && r.minX() < maxX() && minY() < r.maxY() && r.minY() < maxY();
}

Rect Rect::intersection(const Rect& r) const {
    if (!intersects(r)) return {};
    double x0 = std::max(minX(), r.minX()), y0 = std::max(minY(), r.minY());
    double x1 = std::min(maxX(), r.maxX()), y1 = std::min(maxY(), r.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::unionWith(const Rect& r) const {
    // A rectangle with zero width or height is ignored: {0, 0, 10, 10} joined with {5, 5, 0, 3}
    // gives {0, 0, 10, 10}.
    if (r.isEmpty()) return standardized();
    if (isEmpty()) return r.standardized();
    double x0 = std::min(minX(), r.minX()), y0 = std::min(minY(), r.minY());
    double x1 = std::max(maxX(), r.maxX()), y1 = std::max(maxY(), r.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

Rect Rect::insetBy(double dx, double dy) const {
    Rect s = standardized();
    return {s.origin.x + dx, s.origin.y + dy, s.size.width - 2 * dx, s.size.height - 2 * dy};
}

Rect Rect::insetBy(const EdgeInsets& e) const {
    Rect s = standardized();
    return {s.origin.x + e.left, s.origin.y + e.top, s.size.width - e.left - e.right,
            s.size.height - e.top - e.bottom};
}

// Edges move outward: {0.5, 0.5, 1, 1} becomes {0, 0, 2, 2}, since floor(0.5) is 0 and ceil(1.5)
// is 2.
Rect Rect::integral() const {
    Rect s = standardized();
    double x0 = std::floor(s.minX()), y0 = std::floor(s.minY());
    double x1 = std::ceil(s.maxX()), y1 = std::ceil(s.maxY());
    return {x0, y0, x1 - x0, y1 - y0};
}

std::string toString(Point p) {
    char b[64];
    // %g drops trailing zeros, so (3, 4.5) prints as {3, 4.5}.
    std::snprintf(b, sizeof b, "{%g, %g}", p.x, p.y);
    return b;
}

std::string toString(Size s) {
    char b[64];
    std::snprintf(b, sizeof b, "{%g, %g}", s.width, s.height);
    return b;
}

std::string toString(const Rect& r) { return "{" + toString(r.origin) + ", " + toString(r.size) + "}"; }

}  // namespace ui
