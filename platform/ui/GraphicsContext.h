#pragma once
// ui::GraphicsContext — 2-D drawing over Cairo: paths, fills and strokes, clipping
// (including clipping to an image mask), transforms, a save/restore stack, global
// alpha, shadows, blend modes, images and text. Coordinates are points, y down; the
// context maps them to device pixels by its scale.
//
// The context that a view's draw() or an image-rendering block should use is also
// reachable as GraphicsContext::current() while it is being drawn.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/AffineTransform.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/Path.h"
#include "platform/ui/TextLayout.h"

typedef struct _cairo cairo_t;

namespace ui {

enum class LineCap { Butt, Round, Square };
enum class LineJoin { Miter, Round, Bevel };
enum class BlendMode {
    Normal, Multiply, Screen, Overlay, Darken, Lighten, Clear, Copy,
    SourceIn, SourceOut, SourceAtop, DestinationOver, DestinationIn, DestinationOut, Xor, PlusLighter
};
enum class FillRule { Winding, EvenOdd };

class GraphicsContext {
public:
    // Draws through `cr` (borrowed, referenced while the context lives). `deviceScale`
    // is the number of device pixels per point (shadow offsets and blurs scale with it).
    explicit GraphicsContext(cairo_t* cr, double deviceScale = 1);
    virtual ~GraphicsContext();
    GraphicsContext(const GraphicsContext&) = delete;
    GraphicsContext& operator=(const GraphicsContext&) = delete;

    // The innermost context pushed on this thread, or nullptr.
    static GraphicsContext* current();
    // Makes a context current for its lifetime.
    class CurrentScope {
    public:
        explicit CurrentScope(GraphicsContext& ctx);
        ~CurrentScope();
        CurrentScope(const CurrentScope&) = delete;
        CurrentScope& operator=(const CurrentScope&) = delete;
    };

    cairo_t* cairo() const { return cr_; }
    double deviceScale() const { return deviceScale_; }

    // --- state
    void save();
    void restore();
    void setFillColor(Color c) { state().fill = c; }
    void setStrokeColor(Color c) { state().stroke = c; }
    Color fillColor() const { return states_.back().fill; }
    Color strokeColor() const { return states_.back().stroke; }
    void setLineWidth(double w);
    double lineWidth() const;
    void setLineCap(LineCap cap);
    void setLineJoin(LineJoin join);
    void setMiterLimit(double limit);
    void setLineDash(double phase, const std::vector<double>& lengths);
    // Multiplies everything drawn afterwards (fills, strokes, images, text).
    void setAlpha(double a) { state().alpha = a; }
    double alpha() const { return states_.back().alpha; }
    void setAntialias(bool on);
    void setBlendMode(BlendMode mode);
    // Smooth (bilinear) or nearest-pixel sampling when images are scaled.
    void setImageSmoothing(bool smooth) { state().smoothImages = smooth; }
    // A shadow under everything drawn afterwards: offset in points (y down), blur radius
    // in points. A clear colour turns it off.
    void setShadow(Size offset, double blur, Color color = Color::black().withAlpha(1.0 / 3.0));
    void clearShadow() { state().shadow.reset(); }

    // --- transform (current transformation matrix)
    void translate(double dx, double dy);
    void scale(double sx, double sy);
    void rotate(double angle);
    void concat(const AffineTransform& t);
    // User space to the context's base space (points at the origin of the target).
    AffineTransform ctm() const;

    // --- current path (kept in device space, so later transforms do not move it)
    void beginPath();
    void moveTo(Point p);
    void lineTo(Point p);
    void curveTo(Point c1, Point c2, Point end);
    void quadCurveTo(Point control, Point end);
    void addArc(Point center, double radius, double start, double end, bool clockwise);
    void addRect(const Rect& r);
    void addRoundedRect(const Rect& r, double radius);
    void addEllipse(const Rect& r);
    void addPath(const Path& path);
    void closePath();
    bool isPathEmpty() const;
    // Fill/stroke consume the current path.
    void fillPath(FillRule rule = FillRule::Winding);
    void strokePath();
    void fillAndStrokePath(FillRule rule = FillRule::Winding);
    // Intersects the clip with the current path and consumes it.
    void clip(FillRule rule = FillRule::Winding);

    // --- conveniences (leave the current path alone)
    void fillRect(const Rect& r);
    void strokeRect(const Rect& r);
    void clearRect(const Rect& r);
    void fillEllipse(const Rect& r);
    void strokeEllipse(const Rect& r);
    void strokeLine(Point a, Point b);
    void fill(const Path& path, FillRule rule = FillRule::Winding);
    void stroke(const Path& path);
    void clipToRect(const Rect& r);
    void clipToPath(const Path& path, FillRule rule = FillRule::Winding);
    // Clips to `rect` and, inside it, to the mask's coverage (alpha of an alpha-only
    // image, luminance of a grey or colour one) stretched over `rect`.
    void clipToMask(const Rect& rect, const Image& mask);
    // The clip's bounding box in user space.
    Rect clipBoundingBox() const;

    // --- images and text
    // Scales the image into `rect`. A template image (or any image when `tint` is given)
    // is drawn as its alpha filled with the tint (the fill colour when none is given).
    void drawImage(const Image& image, const Rect& rect, std::optional<Color> tint = std::nullopt);
    // Draws the text's layout with its top-left corner at `point`.
    void drawText(const std::string& text, Point point, const Font& font, Color color);
    // Draws the text wrapped into `rect` (top-aligned), clipped to it.
    void drawText(const std::string& text, const Rect& rect, const TextStyle& style);
    void drawLayout(const TextLayout& layout, Point point);

protected:
    struct Mask;
    struct State {
        Color fill = Color::black();
        Color stroke = Color::black();
        double alpha = 1;
        bool smoothImages = true;
        struct Shadow {
            Size offset;
            double blur;
            Color color;
        };
        std::optional<Shadow> shadow;
        std::shared_ptr<Mask> mask;
    };
    State& state() { return states_.back(); }

private:
    template <typename F>
    void paint(F&& draw);
    void setSource(Color c);

    cairo_t* cr_;
    double deviceScale_;
    std::vector<State> states_;
};

}  // namespace ui
