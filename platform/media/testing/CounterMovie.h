#pragma once
// Test movies whose pictures say which frame they are: frame n carries n in binary as a
// row of black and white cells across its top half (large enough to survive H.264 and any
// scaling down to a small pane), and the number as text below. readFrameNumber() reads
// the cells back from a converted picture or a screenshot. Header-only; for tests and
// benchmarks.

#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "platform/media/MovieWriter.h"
#include "platform/ui/Image.h"

namespace media::testing {

inline constexpr int kCounterBits = 12;

// A small counter movie for tests: 320 x 180, a key frame every 12 pictures, clean enough
// for the cells to read back, quick to make.
inline MovieSettings smallCounterSettings(int frameRate, int channels) {
    MovieSettings s;
    s.width = 320;
    s.height = 180;
    s.frameRate = frameRate;
    s.keyFrameInterval = 12;
    s.quality = 18;
    s.speedPreset = "veryfast";
    s.channels = channels;
    return s;
}

// Draws frame `n` into a Cairo ARGB32 surface of the movie's size.
inline void drawCounterFrame(cairo_t* cr, int width, int height, int n) {
    cairo_set_source_rgb(cr, 0.25, 0.25, 0.3);
    cairo_paint(cr);
    const double cell = double(width) / kCounterBits;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        bool on = (n >> (kCounterBits - 1 - bit)) & 1;
        cairo_set_source_rgb(cr, on ? 1 : 0, on ? 1 : 0, on ? 1 : 0);
        cairo_rectangle(cr, bit * cell, 0, cell, height / 2.0);
        cairo_fill(cr);
    }
    cairo_set_source_rgb(cr, 1, 0.85, 0.2);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, height / 4.0);
    cairo_move_to(cr, width * 0.05, height * 0.85);
    cairo_show_text(cr, ("frame " + std::to_string(n)).c_str());
}

// A movie of `frames` counter pictures; with sound (settings.channels > 0) a quiet tone
// of the same length.
inline fnd::Status writeCounterMovie(const std::string& path, const MovieSettings& settings, int frames) {
    auto writer = MovieWriter::create(path, settings);
    if (!writer.ok()) return writer.error();
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, settings.width, settings.height);
    cairo_t* cr = cairo_create(surface);
    fnd::Status status;
    const int64_t samplesPerFrame = settings.sampleRate / settings.frameRate;
    std::vector<float> sound(size_t(samplesPerFrame * std::max(1, settings.channels)));
    int64_t sample = 0;
    for (int n = 0; n < frames && status.ok(); ++n) {
        drawCounterFrame(cr, settings.width, settings.height, n);
        cairo_surface_flush(surface);
        status = (*writer)->writeFrame(cairo_image_surface_get_data(surface),
                                       cairo_image_surface_get_stride(surface));
        if (status.ok() && settings.channels > 0) {
            for (int64_t i = 0; i < samplesPerFrame; ++i, ++sample)
                for (int c = 0; c < settings.channels; ++c)
                    sound[size_t(i * settings.channels + c)] =
                        float(0.2 * std::sin(2 * M_PI * 440.0 * double(sample) / settings.sampleRate));
            status = (*writer)->writeAudio(sound.data(), samplesPerFrame);
        }
    }
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    if (!status.ok()) return status;
    return (*writer)->finish();
}

// The number in the cells of the picture's rectangle `(x, y, w, h)` in pixels (the whole
// image by default); -1 when a cell is neither clearly black nor clearly white.
inline int readFrameNumber(const ui::Image& image, double x = 0, double y = 0, double w = -1, double h = -1) {
    if (w < 0) w = image.pixelWidth();
    if (h < 0) h = image.pixelHeight();
    int n = 0;
    for (int bit = 0; bit < kCounterBits; ++bit) {
        int px = int(x + (bit + 0.5) * w / kCounterBits);
        int py = int(y + h / 4);
        ui::Color c = image.pixel(px, py);
        double lum = (c.r + c.g + c.b) / 3;
        if (lum > 0.75)
            n = n * 2 + 1;
        else if (lum < 0.25)
            n = n * 2;
        else
            return -1;
    }
    return n;
}

// Overwrites the bytes of every packet of the file's video stream with noise, leaving the
// container and the sound as they are. Returns how many packets it spoiled.
inline int corruptVideoPackets(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 0;
    std::vector<std::pair<int64_t, int>> spans;
    if (avformat_find_stream_info(fmt, nullptr) >= 0) {
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(fmt, pkt) >= 0) {
            if (fmt->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && pkt->pos >= 0)
                spans.emplace_back(pkt->pos, pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&fmt);
    FILE* f = std::fopen(path.c_str(), "r+b");
    if (!f) return 0;
    std::mt19937 random(7);
    for (auto [pos, size] : spans) {
        std::vector<unsigned char> noise(static_cast<size_t>(size));
        for (auto& b : noise) b = static_cast<unsigned char>(random());
        std::fseek(f, long(pos), SEEK_SET);
        std::fwrite(noise.data(), 1, noise.size(), f);
    }
    std::fclose(f);
    return int(spans.size());
}

}  // namespace media::testing
