#pragma once
// An sRGB colour with straight (not premultiplied) alpha, components 0..1.
// The named greys are the system's standard ones (grey 0.5, light grey 2/3, dark grey 1/3).

namespace ui {

struct Color {
    double r = 0, g = 0, b = 0, a = 0;

    constexpr Color() = default;
    constexpr Color(double red, double green, double blue, double alpha = 1)
        : r(red), g(green), b(blue), a(alpha) {}

    static constexpr Color white(double w, double alpha = 1) { return {w, w, w, alpha}; }
    // 0-255 components, as design documents give them.
    static constexpr Color rgb255(int red, int green, int blue, double alpha = 1) {
        return {red / 255.0, green / 255.0, blue / 255.0, alpha};
    }

    static constexpr Color clear() { return {0, 0, 0, 0}; }
    static constexpr Color black() { return {0, 0, 0, 1}; }
    static constexpr Color white() { return {1, 1, 1, 1}; }
    static constexpr Color gray() { return white(0.5); }
    static constexpr Color lightGray() { return white(2.0 / 3.0); }
    static constexpr Color darkGray() { return white(1.0 / 3.0); }
    static constexpr Color red() { return {1, 0, 0, 1}; }
    static constexpr Color green() { return {0, 1, 0, 1}; }
    static constexpr Color blue() { return {0, 0, 1, 1}; }
    // The default tint of controls.
    static constexpr Color systemBlue() { return {0, 122 / 255.0, 1, 1}; }

    constexpr Color withAlpha(double alpha) const { return {r, g, b, alpha}; }
    constexpr bool isClear() const { return a <= 0; }
    constexpr bool operator==(const Color&) const = default;
};

}  // namespace ui
