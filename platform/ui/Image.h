#pragma once
// ui::Image — an immutable bitmap with a scale (pixels per point). Images are shared
// (`ImagePtr`); nothing changes one after it is made, so sharing needs no care.
//
// Loading: `named` looks in the bundle's image directories for "<name>.png" and its
// "@2x"/"@3x" variants (the variant nearest the main screen's scale wins, and its scale
// becomes the image's), keeps what it loaded and returns the same object for the same
// name. `fromFile`/`fromData` decode PNG with Cairo and every other format (JPEG artwork,
// BMP, WebP, ...) with FFmpeg's decoders.
//
// A template image (rendering mode AlwaysTemplate) is drawn as its alpha filled with the
// tint colour of whoever draws it (image view, button).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class Image;
using ImagePtr = std::shared_ptr<const Image>;

class Image {
public:
    enum class Format { RGBA, Gray, Alpha };
    enum class RenderingMode { Automatic, AlwaysOriginal, AlwaysTemplate };

    // Takes over one reference to `surface` (Cairo ARGB32, RGB24 or A8).
    Image(cairo_surface_t* surface, double scale, Format format,
          RenderingMode mode = RenderingMode::Automatic);
    ~Image();
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    // nullptr when no image of that name is in the bundle or it cannot be decoded.
    static ImagePtr named(const std::string& name);
    // The scale is taken from an "@2x"/"@3x" suffix of the file name unless given.
    static fnd::Result<ImagePtr> fromFile(const std::string& path, double scale = 0);
    static fnd::Result<ImagePtr> fromData(const uint8_t* bytes, size_t size, double scale = 1);
    static fnd::Result<ImagePtr> fromData(const fnd::Data& data, double scale = 1) {
        return fromData(data.data(), data.size(), scale);
    }
    // A blank (transparent) image, mostly for tests.
    static ImagePtr blank(int pixelWidth, int pixelHeight, double scale = 1);

    // Directories `named` searches, in order (each also with an "images" subdirectory).
    // Default: $LARKSPAN_BUNDLE if set, else the source tree's resources directory.
    static void setSearchPaths(std::vector<std::string> dirs);
    static std::vector<std::string> searchPaths();
    static void clearNamedCache();

    Size size() const { return {width_ / scale_, height_ / scale_}; }
    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    double scale() const { return scale_; }
    Format format() const { return format_; }
    RenderingMode renderingMode() const { return mode_; }
    bool isTemplate() const { return mode_ == RenderingMode::AlwaysTemplate; }

    ImagePtr withRenderingMode(RenderingMode mode) const;
    // The same pixels read at another scale (so another size in points).
    ImagePtr withScale(double scale) const;
    // This image with its alpha multiplied by the mask's coverage: an alpha-only mask
    // contributes its alpha, a grey or colour mask its luminance (white shows, black hides).
    // The mask is stretched to this image's size.
    ImagePtr withMask(const Image& mask) const;
    // The image's alpha filled with one colour.
    ImagePtr tinted(Color color) const;

    // Straight-alpha colour of one pixel; transparent black outside.
    Color pixel(int x, int y) const;
    fnd::Result<fnd::Data> pngData() const;
    fnd::Status writePNG(const std::string& path) const;

    // The backing Cairo surface; owned by the image. Do not draw into it.
    cairo_surface_t* surface() const { return surface_; }
    // A new A8 surface of the image's coverage as a mask (alpha of an alpha-only image,
    // luminance × alpha of others); the caller destroys it.
    cairo_surface_t* newCoverageSurface() const;

private:
    cairo_surface_t* surface_;
    int width_, height_;
    double scale_;
    Format format_;
    RenderingMode mode_;
};

}  // namespace ui
