/*
 * Wraps cairo image surfaces as shared Image objects with a point scale, and loads, derives and
 * saves them. Files and bytes are decoded through detail::decodeImage. named first checks a
 * process-wide cache, then searches the configured directories for scale variants and caches the
 * first file that decodes. withRenderingMode and withScale share the surface by taking another
 * cairo reference, while withMask, tinted and blank draw into a new ARGB32 surface. Each Image
 * releases its one reference when destroyed. pngData encodes RGB24 and ARGB32 through a fast
 * libpng path and other formats through cairo's writer, and writePNG saves the result via a
 * temporary file.
 */
#include "platform/ui/Image.h"

#include <cairo.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/ui/ImageDecoder.h"
#include "platform/ui/Screen.h"

namespace ui {

namespace {

const char* kImageErrorDomain = "ui.ImageErrorDomain";

// The mutex guards every member. images is keyed by the name as passed to named, not by file path.
struct NamedCache {
    std::mutex mutex;
    std::vector<std::string> paths;
    bool pathsSet = false;
    std::map<std::string, ImagePtr> images;
};

NamedCache& cache() {
    // The cache is allocated once and never destroyed, so calls made while other statics are being
    // torn down still find it. Initialising a function-local static is thread-safe.
    static NamedCache& c = *new NamedCache;
    return c;
}

double scaleFromName(const std::string& path) {
    std::string stem = std::filesystem::path(path).stem().string();
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@3x") == 0) return 3;
    if (stem.size() > 3 && stem.compare(stem.size() - 3, 3, "@2x") == 0) return 2;
    return 1;
}

// Reads the whole file into out. Returns false if the file cannot be opened, its size is unknown,
// or the read comes up short.
bool readFile(const std::string& path, fnd::Data& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    auto n = in.tellg();
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), n);
    return static_cast<bool>(in);
}

Image::Format formatOf(cairo_surface_t* s) {
    // Only A8 surfaces count as Alpha, and every other cairo format is reported as RGBA.
    return cairo_image_surface_get_format(s) == CAIRO_FORMAT_A8 ? Image::Format::Alpha : Image::Format::RGBA;
}

// Stream callback for cairo's PNG writer. It appends the bytes and never reports failure.
cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
    auto* out = static_cast<fnd::Data*>(closure);
    out->insert(out->end(), data, data + length);
    return CAIRO_STATUS_SUCCESS;
}

// PNG encoding of the formats a screen or a drawing has (RGB24, ARGB32), written for speed:
// the fastest deflate level and one fixed row filter. The files are a little larger than
// the default settings make and carry the same pixels; a frame written at launch costs a
// few milliseconds instead of tens.
struct ImagePngSink {
    // The encoder only appends to this buffer.
    fnd::Data* out;
};

void imagePngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<ImagePngSink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + length);
}

// The data is already in memory, so there is nothing to flush.
void imagePngFlush(png_structp) {}

// A libpng error handler must not return. It jumps back to the setjmp in imagePngEncode, which
// frees the structs and returns false, and the message is dropped.
void imagePngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

void imagePngWarning(png_structp, png_const_charp) {}

// One row of a cairo surface as PNG bytes: RGB24 (xRGB words) as RGB; ARGB32 (premultiplied
// ARGB words) as unpremultiplied RGBA, rounded as cairo's own writer does.
void imagePngRow(const uint32_t* in, uint8_t* out, int width, bool alpha) {
    for (int x = 0; x < width; ++x) {
        const uint32_t p = in[x];
        // Channels are taken from the 32-bit word value rather than from byte positions.
        uint32_t r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
        if (!alpha) {
            *out++ = uint8_t(r);
            *out++ = uint8_t(g);
            *out++ = uint8_t(b);
            continue;
        }
        const uint32_t a = p >> 24;
        if (a == 0) {
            r = g = b = 0;
        } else if (a != 0xff) {
            // Unpremultiplies with rounding. For example, a = 128 and a stored r of 64 give (16320
            // + 64) / 128 = 128.
            r = (r * 255 + a / 2) / a;
            g = (g * 255 + a / 2) / a;
            b = (b * 255 + a / 2) / a;
        }
        *out++ = uint8_t(r);
        *out++ = uint8_t(g);
        *out++ = uint8_t(b);
        *out++ = uint8_t(a);
    }
}

// Nothing with a destructor lives in this frame: libpng's errors return here by longjmp.
bool imagePngEncode(cairo_surface_t* surface, bool alpha, uint8_t* row, ImagePngSink* sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, imagePngError, imagePngWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Every later libpng error lands here with a non-zero value, and both structs are freed before
    // returning false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    png_set_write_fn(png, sink, imagePngWrite, imagePngFlush);
    png_set_compression_level(png, 1);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // The row start comes from the stride, because cairo rows can be padded past 4 × width
        // bytes.
        imagePngRow(reinterpret_cast<const uint32_t*>(pixels + size_t(y) * size_t(stride)), row, width, alpha);
        png_write_row(png, row);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

// Takes over one reference to the surface, which the destructor releases. A scale of zero or below
// becomes 1.
Image::Image(cairo_surface_t* surface, double scale, Format format, RenderingMode mode)
    : surface_(surface),
      width_(cairo_image_surface_get_width(surface)),
      height_(cairo_image_surface_get_height(surface)),
      scale_(scale > 0 ? scale : 1),
      format_(format),
      mode_(mode) {}

Image::~Image() { cairo_surface_destroy(surface_); }

// Marking the paths as set stops searchPaths from using its defaults. The cache is cleared because
// cached names might resolve to other files under the new directories.
void Image::setSearchPaths(std::vector<std::string> dirs) {
    std::lock_guard<std::mutex> lock(cache().mutex);
    cache().paths = std::move(dirs);
    cache().pathsSet = true;
    cache().images.clear();
}

// The order of precedence is the explicitly set paths, then the environment variable when
// non-empty, then the compile-time resources directory, then none. A copy is returned so callers
// can iterate without the lock.
std::vector<std::string> Image::searchPaths() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    if (cache().pathsSet) return cache().paths;
    if (const char* env = std::getenv("LARKSPAN_BUNDLE"); env && *env) return {env};
#ifdef LK_SOURCE_DIR
    return {std::string(LK_SOURCE_DIR) + "/resources"};
#else
    return {};
#endif
}

void Image::clearNamedCache() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    cache().images.clear();
}

ImagePtr Image::named(const std::string& name) {
    if (name.empty()) return nullptr;
    {
        std::lock_guard<std::mutex> lock(cache().mutex);
        // A cache hit returns the same shared Image to every caller.
        auto it = cache().images.find(name);
        if (it != cache().images.end()) return it->second;
    }
    namespace fs = std::filesystem;
    // A name without an extension is looked up as ".png". For example, "icons/gear.jpg" splits
    // into the stem "icons/gear" and the extension ".jpg".
    std::string stem = name, ext = ".png";
    fs::path np(name);
    if (np.has_extension()) {
        ext = np.extension().string();
        stem = name.substr(0, name.size() - ext.size());
    }
    // Variants in order of preference for the main screen's scale.
    double want = Screen::main().scale();
    std::vector<std::pair<std::string, double>> variants;
    // For example, a screen scale of 2 tries "@2x" first, then "@3x", then the plain file.
    if (want >= 2.5) variants = {{"@3x", 3}, {"@2x", 2}, {"", 1}};
    else if (want >= 1.5) variants = {{"@2x", 2}, {"@3x", 3}, {"", 1}};
    else variants = {{"", 1}, {"@2x", 2}, {"@3x", 3}};

    ImagePtr found;
    // Each directory is searched first at its root and then in its "images" subdirectory, with the
    // variant order inside each. A file that exists but fails to decode is skipped. The variant's
    // scale is passed on, so the file name is not parsed again. The lock was released above, since
    // searchPaths takes the same non-recursive mutex.
    for (const std::string& dir : searchPaths()) {
        for (const char* sub : {"", "images"}) {
            fs::path base = *sub ? fs::path(dir) / sub : fs::path(dir);
            for (auto& [suffix, scale] : variants) {
                fs::path candidate = base / (stem + suffix + ext);
                std::error_code ec;
                if (!fs::is_regular_file(candidate, ec)) continue;
                auto r = fromFile(candidate.string(), scale);
                if (r.ok()) {
                    found = r.value();
                    break;
                }
            }
            if (found) break;
        }
        if (found) break;
    }
    // Only successes are cached, so a missing name is searched again on every call. Two threads
    // that miss the same name can both load it, and emplace keeps the first one stored.
    if (found) {
        std::lock_guard<std::mutex> lock(cache().mutex);
        cache().images.emplace(name, found);
    }
    return found;
}

fnd::Result<ImagePtr> Image::fromFile(const std::string& path, double scale) {
    fnd::Data bytes;
    if (!readFile(path, bytes))
        return fnd::Error(kImageErrorDomain, 1, "cannot read image file " + path);
    // A scale of zero or below is taken from an "@2x" or "@3x" suffix in the file name.
    auto r = fromData(bytes, scale > 0 ? scale : scaleFromName(path));
    // Error code 1 means the file could not be read, and code 2 means it failed to decode. Both
    // messages name the path.
    if (!r.ok()) return fnd::Error(kImageErrorDomain, 2, path + ": " + r.error().localizedDescription());
    return r;
}

fnd::Result<ImagePtr> Image::fromData(const uint8_t* bytes, size_t size, double scale) {
    std::string why;
    // On failure, decodeImage leaves its reason in why.
    cairo_surface_t* s = detail::decodeImage(bytes, size, &why);
    if (!s) return fnd::Error(kImageErrorDomain, 2, why);
    return ImagePtr(std::make_shared<Image>(s, scale, formatOf(s)));
}

ImagePtr Image::blank(int pixelWidth, int pixelHeight, double scale) {
    // Negative sizes are raised to 0, and cairo starts the new surface fully transparent.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(pixelWidth, 0),
                                                    std::max(pixelHeight, 0));
    return std::make_shared<Image>(s, scale, Format::RGBA);
}

ImagePtr Image::withRenderingMode(RenderingMode mode) const {
    // The surface is shared, not copied, so pixels drawn into one Image show in the other.
    return std::make_shared<Image>(cairo_surface_reference(surface_), scale_, format_, mode);
}

ImagePtr Image::withScale(double scale) const {
    return std::make_shared<Image>(cairo_surface_reference(surface_), scale, format_, mode_);
}

// The caller owns the returned A8 surface. An A8 source is copied byte for byte, and any other
// source reads p[2], p[1] and p[0] as red, green and blue.
cairo_surface_t* Image::newCoverageSurface() const {
    cairo_surface_t* coverage = cairo_image_surface_create(CAIRO_FORMAT_A8, width_, height_);
    // The surfaces are flushed before their raw data is read, and the coverage surface is marked
    // dirty after it is written, so cairo sees the change.
    cairo_surface_flush(coverage);
    cairo_surface_flush(surface_);
    uint8_t* dst = cairo_image_surface_get_data(coverage);
    int dstStride = cairo_image_surface_get_stride(coverage);
    const uint8_t* src = cairo_image_surface_get_data(surface_);
    int srcStride = cairo_image_surface_get_stride(surface_);
    bool alphaOnly = cairo_image_surface_get_format(surface_) == CAIRO_FORMAT_A8;
    for (int y = 0; y < height_; ++y) {
        const uint8_t* s = src + static_cast<size_t>(y) * srcStride;
        uint8_t* d = dst + static_cast<size_t>(y) * dstStride;
        for (int x = 0; x < width_; ++x) {
            if (alphaOnly) {
                d[x] = s[x];
            } else {
                // Premultiplied luminance is luminance × alpha, what a translucent mask shows.
                const uint8_t* p = s + 4 * x;
                // Rec. 601 weights. Opaque white gives 255, and half-transparent white, stored
                // premultiplied as 128 per channel, gives 128.
                double lum = 0.299 * p[2] + 0.587 * p[1] + 0.114 * p[0];
                d[x] = static_cast<uint8_t>(std::lround(std::min(255.0, lum)));
            }
        }
    }
    cairo_surface_mark_dirty(coverage);
    return coverage;
}

ImagePtr Image::withMask(const Image& mask) const {
    int mw = mask.pixelWidth(), mh = mask.pixelHeight();
    cairo_surface_t* coverage = mask.newCoverageSurface();
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
    cairo_t* cr = cairo_create(out);
    cairo_set_source_surface(cr, surface_, 0, 0);
    // The mask is stretched to this image's pixel size. For example, a 16×16 mask on a 32×32 image
    // is scaled by 2. The source was set before the scale, so it stays unscaled, and a mask side
    // of zero uses 1.
    cairo_scale(cr, mw ? static_cast<double>(width_) / mw : 1, mh ? static_cast<double>(height_) / mh : 1);
    cairo_mask_surface(cr, coverage, 0, 0);
    cairo_destroy(cr);
    cairo_surface_destroy(coverage);
    return std::make_shared<Image>(out, scale_, Format::RGBA, mode_);
}

// Only the alpha of this image is used: the colour fills wherever it is opaque. The result is
// AlwaysOriginal, so it is not tinted again.
ImagePtr Image::tinted(Color color) const {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width_, height_);
    cairo_t* cr = cairo_create(out);
    cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
    cairo_mask_surface(cr, surface_, 0, 0);
    cairo_destroy(cr);
    return std::make_shared<Image>(out, scale_, Format::RGBA, RenderingMode::AlwaysOriginal);
}

Color Image::pixel(int x, int y) const {
    // Any coordinate out of range returns clear. A8 pixels read as black with their alpha, and
    // ARGB32 pixels are unpremultiplied.
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return Color::clear();
    cairo_surface_flush(surface_);
    const uint8_t* data = cairo_image_surface_get_data(surface_);
    int stride = cairo_image_surface_get_stride(surface_);
    switch (cairo_image_surface_get_format(surface_)) {
        case CAIRO_FORMAT_A8: return {0, 0, 0, data[static_cast<size_t>(y) * stride + x] / 255.0};
        case CAIRO_FORMAT_RGB24: {
            const uint8_t* p = data + static_cast<size_t>(y) * stride + 4 * x;
            return {p[2] / 255.0, p[1] / 255.0, p[0] / 255.0, 1};
        }
        case CAIRO_FORMAT_ARGB32: {
            const uint8_t* p = data + static_cast<size_t>(y) * stride + 4 * x;
            double a = p[3] / 255.0;
            if (a == 0) return Color::clear();
            return {p[2] / 255.0 / a, p[1] / 255.0 / a, p[0] / 255.0 / a, a};
        }
        default: return Color::clear();
    }
}

fnd::Result<fnd::Data> Image::pngData() const {
    fnd::Data out;
    cairo_surface_flush(surface_);
    const cairo_format_t format = cairo_image_surface_get_format(surface_);
    const int width = cairo_image_surface_get_width(surface_);
    const int height = cairo_image_surface_get_height(surface_);
    // The fast path needs RGB24 or ARGB32, a size other than zero, and pixel data to read.
    if ((format == CAIRO_FORMAT_RGB24 || format == CAIRO_FORMAT_ARGB32) && width > 0 && height > 0 &&
        cairo_image_surface_get_data(surface_)) {
        const bool alpha = format == CAIRO_FORMAT_ARGB32;
        // The row buffer lives in this frame, not in imagePngEncode, so a longjmp there skips no
        // destructor. It holds 3 bytes per pixel for RGB, or 4 with alpha.
        std::vector<uint8_t> row(size_t(width) * (alpha ? 4 : 3));
        ImagePngSink sink{&out};
        if (imagePngEncode(surface_, alpha, row.data(), &sink)) return out;
        return fnd::Error(kImageErrorDomain, 3, "cannot encode PNG");
    }
    // Other formats (an alpha mask, an empty image) through cairo's own writer.
    cairo_status_t st = cairo_surface_write_to_png_stream(surface_, appendPng, &out);
    if (st != CAIRO_STATUS_SUCCESS)
        return fnd::Error(kImageErrorDomain, 3, cairo_status_to_string(st));
    return out;
}

fnd::Status Image::writePNG(const std::string& path) const {
    auto png = pngData();
    if (!png.ok()) return png.error();
    // Written to a temporary file and renamed, so a reader never sees half a picture.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        // errno is whatever the failed open or write left behind.
        if (!out) return fnd::Error::posix(errno, "cannot write " + tmp);
        out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
        out.flush();
        if (!out) return fnd::Error::posix(errno, "cannot write " + tmp);
    }
    std::error_code ec;
    // The rename replaces any existing file at path.
    std::filesystem::rename(tmp, path, ec);
    if (ec) return fnd::Error(kImageErrorDomain, 4, "cannot rename " + tmp + ": " + ec.message());
    return {};
}

}  // namespace ui
