#pragma once
// A 2-D affine transform [a b 0; c d 0; tx ty 1] acting on row vectors:
// x' = a·x + c·y + tx, y' = b·x + d·y + ty.
// `concat(t1, t2)` applies t1 first, then t2. The `translated/scaled/rotated` forms put
// the new step before the existing transform, so `t.translated(5, 0)` moves points
// 5 along x in t's input space. Angles are radians; with y down, a positive angle turns
// visually clockwise.

#include "platform/ui/Geometry.h"

namespace ui {

struct AffineTransform {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static constexpr AffineTransform identity() { return {}; }
    static constexpr AffineTransform translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static constexpr AffineTransform scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static AffineTransform rotation(double angle);

    // t1 then t2.
    static AffineTransform concat(const AffineTransform& t1, const AffineTransform& t2);

    AffineTransform translated(double x, double y) const { return concat(translation(x, y), *this); }
    AffineTransform scaled(double sx, double sy) const { return concat(scale(sx, sy), *this); }
    AffineTransform rotated(double angle) const { return concat(rotation(angle), *this); }
    // The inverse; a singular transform is returned unchanged.
    AffineTransform inverted() const;
    bool isInvertible() const { return a * d - b * c != 0; }

    Point apply(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // Sizes ignore the translation.
    Size apply(Size s) const { return {a * s.width + c * s.height, b * s.width + d * s.height}; }
    // The bounding box of the transformed rectangle.
    Rect apply(const Rect& r) const;

    bool isIdentity() const { return *this == AffineTransform{}; }
    constexpr bool operator==(const AffineTransform&) const = default;
};

}  // namespace ui
