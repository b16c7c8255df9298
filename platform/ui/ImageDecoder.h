#pragma once
// Decodes compressed images into Cairo surfaces: PNG through Cairo, everything else
// (JPEG, BMP, GIF, WebP, TIFF, ...) through FFmpeg's demuxers and decoders. Internal to
// ui::Image; callers use Image::fromData / fromFile.

#include <cstddef>
#include <cstdint>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace ui::detail {

// A new ARGB32 (premultiplied) or RGB24 surface, or nullptr with `error` set.
cairo_surface_t* decodeImage(const uint8_t* bytes, size_t size, std::string* error);

// Copies an FFmpeg-decoded frame's first picture into a premultiplied ARGB32 surface.
cairo_surface_t* decodeWithFFmpeg(const uint8_t* bytes, size_t size, std::string* error);

}  // namespace ui::detail
