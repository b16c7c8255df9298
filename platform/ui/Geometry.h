#pragma once
// Points, sizes, rectangles and edge insets in the toolkit's coordinate system: points
// (device pixels divided by the screen's scale), origin at the top left, y growing down.
// Rectangles are half-open: a rectangle contains its minimum edges, not its maximum ones.

#include <cmath>
#include <string>

namespace ui {

struct Point {
    double x = 0, y = 0;

    constexpr Point() = default;
    constexpr Point(double px, double py) : x(px), y(py) {}

    constexpr Point operator+(Point o) const { return {x + o.x, y + o.y}; }
    constexpr Point operator-(Point o) const { return {x - o.x, y - o.y}; }
    constexpr Point operator*(double s) const { return {x * s, y * s}; }
    constexpr bool operator==(const Point&) const = default;
    double distanceTo(Point o) const { return std::hypot(x - o.x, y - o.y); }
};

struct Size {
    double width = 0, height = 0;

    constexpr Size() = default;
    constexpr Size(double w, double h) : width(w), height(h) {}
    constexpr bool operator==(const Size&) const = default;
    constexpr bool isEmpty() const { return width <= 0 || height <= 0; }
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    constexpr bool operator==(const EdgeInsets&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    constexpr Rect() = default;
    constexpr Rect(Point o, Size s) : origin(o), size(s) {}
    constexpr Rect(double x, double y, double w, double h) : origin(x, y), size(w, h) {}

    constexpr double x() const { return origin.x; }
    constexpr double y() const { return origin.y; }
    constexpr double width() const { return size.width; }
    constexpr double height() const { return size.height; }
    // The min/mid/max readers work on the standardized rectangle (negative sizes flipped).
    double minX() const { return std::fmin(origin.x, origin.x + size.width); }
    double maxX() const { return std::fmax(origin.x, origin.x + size.width); }
    double midX() const { return origin.x + size.width / 2; }
    double minY() const { return std::fmin(origin.y, origin.y + size.height); }
    double maxY() const { return std::fmax(origin.y, origin.y + size.height); }
    double midY() const { return origin.y + size.height / 2; }
    Point center() const { return {midX(), midY()}; }

    constexpr bool operator==(const Rect&) const = default;
    bool isEmpty() const { return size.width == 0 || size.height == 0; }

    Rect standardized() const;
    bool contains(Point p) const;
    bool contains(const Rect& r) const;
    bool intersects(const Rect& r) const;
    // The common part; the zero rectangle when the two do not overlap.
    Rect intersection(const Rect& r) const;
    // The smallest rectangle holding both; an empty rectangle does not count.
    Rect unionWith(const Rect& r) const;
    Rect insetBy(double dx, double dy) const;
    Rect insetBy(const EdgeInsets& e) const;
    Rect offsetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width, size.height}; }
    // Smallest rectangle with whole-number edges that holds this one.
    Rect integral() const;
};

std::string toString(Point p);
std::string toString(Size s);
std::string toString(const Rect& r);

// Rounds halves away from zero, the rounding the layout code uses.
inline double roundHalfAway(double v) { return std::round(v); }

}  // namespace ui
