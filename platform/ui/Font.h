#pragma once
// ui::Font — a family, a size in points, a weight and a slant. The system font is
// DejaVu Sans (present wherever the project builds), which keeps text metrics and
// snapshots the same from machine to machine.

#include <string>

namespace ui {

struct Font {
    enum class Weight { Light = 300, Regular = 400, Medium = 500, Semibold = 600, Bold = 700 };

    std::string family = systemFamily();
    double size = 17;
    Weight weight = Weight::Regular;
    bool italic = false;

    static std::string systemFamily() { return "DejaVu Sans"; }
    static Font system(double size, Weight weight = Weight::Regular) {
        return Font{systemFamily(), size, weight, false};
    }
    static Font boldSystem(double size) { return system(size, Weight::Bold); }
    static Font monospaced(double size) { return Font{"DejaVu Sans Mono", size, Weight::Regular, false}; }

    Font withSize(double s) const {
        Font f = *this;
        f.size = s;
        return f;
    }

    // Metrics in points, from the font itself.
    double ascender() const;
    double descender() const;  // positive, below the baseline
    double lineHeight() const;

    bool operator==(const Font&) const = default;
};

}  // namespace ui
