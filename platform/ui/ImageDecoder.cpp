/*
 * Turns a compressed image held in memory into a new Cairo image surface. decodeImage checks for
 * the PNG signature and tries Cairo's PNG stream reader first. Any other data, or a PNG that Cairo
 * rejects, goes to decodeWithFFmpeg. That function wraps the buffer in a custom FFmpeg I/O context
 * whose read and seek callbacks walk a MemoryInput cursor, then decodes the first frame of the
 * best video stream. It converts that frame with swscale into a premultiplied ARGB32 surface.
 * Every FFmpeg object is released on one exit path after a do/while(false) block, so each early
 * `break` still cleans up.
 */
#include "platform/ui/ImageDecoder.h"

#include <cairo.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
#include <memory>

namespace ui::detail {

namespace {

// Largest picture we agree to decode (pixels per side); bigger claims are refused so a
// corrupt header cannot make us allocate gigabytes.
constexpr int kMaxSide = 16384;

// Cursor over the caller's bytes for Cairo's PNG stream callback; the bytes are read in place, so
// they must outlive the decode.
struct PngReader {
    const uint8_t* data;
    size_t size, pos = 0;
};

cairo_status_t readPng(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    // Cairo asks for exact lengths, so a short remainder is a read error rather than a partial
    // read; pos never passes size, so the subtraction cannot wrap.
    if (r->size - r->pos < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(out, r->data + r->pos, length);
    r->pos += length;
    return CAIRO_STATUS_SUCCESS;
}

// Matches only when at least eight bytes are present and they equal the PNG signature.
bool isPng(const uint8_t* b, size_t n) {
    static const uint8_t sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    return n >= 8 && std::memcmp(b, sig, 8) == 0;
}

struct MemoryInput {
    const uint8_t* data;
    size_t size, pos = 0;
};

// FFmpeg read callback: copies at most bufSize bytes from the cursor and reports AVERROR_EOF once
// everything is consumed, never a zero-byte read.
int readPacket(void* opaque, uint8_t* buf, int bufSize) {
    auto* in = static_cast<MemoryInput*>(opaque);
    size_t left = in->size - in->pos;
    if (left == 0) return AVERROR_EOF;
    size_t n = std::min(left, static_cast<size_t>(bufSize));
    std::memcpy(buf, in->data + in->pos, n);
    in->pos += n;
    return static_cast<int>(n);
}

// Resolves SEEK_SET, SEEK_CUR and SEEK_END against 0, pos and size, and answers AVSEEK_SIZE with
// the total length without moving. With size 1000 and pos 200, SEEK_CUR with offset -300 gives
// target -100, so it returns -1 and pos stays 200.
int64_t seekInput(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<MemoryInput*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return static_cast<int64_t>(in->size);
    int64_t base = whence == SEEK_CUR ? static_cast<int64_t>(in->pos)
                   : whence == SEEK_END ? static_cast<int64_t>(in->size)
                                        : 0;
    int64_t target = base + offset;
    if (target < 0 || target > static_cast<int64_t>(in->size)) return -1;
    in->pos = static_cast<size_t>(target);
    return target;
}

std::string avError(int code) {
    // Zero-filled so the string is terminated even if av_strerror writes nothing.
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace

// Returns a surface the caller owns, or nullptr with `error` set when `error` is non-null.
cairo_surface_t* decodeWithFFmpeg(const uint8_t* bytes, size_t size, std::string* error) {
    MemoryInput input{bytes, size};
    constexpr int kBufferSize = 32768;
    auto* ioBuffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    // Write flag 0 and no write callback make the context read-only; the seek callback lets
    // demuxers that probe by seeking work on memory.
    AVIOContext* io = avio_alloc_context(ioBuffer, kBufferSize, 0, &input, readPacket, nullptr, seekInput);
    AVFormatContext* fmt = avformat_alloc_context();
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    cairo_surface_t* surface = nullptr;
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
    };

    do {
        if (!io || !fmt || !packet || !frame) {
            fail("out of memory");
            break;
        }
        fmt->pb = io;
        // With custom I/O flagged, closing the format context leaves `io` alone, so the cleanup
        // below frees it separately.
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        int rc = avformat_open_input(&fmt, nullptr, nullptr, nullptr);
        if (rc < 0) {
            // Cleared so the cleanup skips avformat_close_input on a context that no longer
            // exists.
            fmt = nullptr;  // freed by avformat_open_input on failure
            fail("unrecognised image data (" + avError(rc) + ")");
            break;
        }
        // Its result is ignored; the stream's codec parameters stay as probed when it fails.
        avformat_find_stream_info(fmt, nullptr);
        int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0) {
            fail("no picture in image data");
            break;
        }
        AVStream* stream = fmt->streams[index];
        const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
        if (!decoder) {
            fail("no decoder for image format");
            break;
        }
        codec = avcodec_alloc_context3(decoder);
        if (!codec || avcodec_parameters_to_context(codec, stream->codecpar) < 0 ||
            avcodec_open2(codec, decoder, nullptr) < 0) {
            fail("cannot open image decoder");
            break;
        }
        bool got = false;
        // Packets of other streams are dropped. Each packet is unreferenced so av_read_frame can
        // refill the same packet.
        while (!got && av_read_frame(fmt, packet) >= 0) {
            if (packet->stream_index == index && avcodec_send_packet(codec, packet) >= 0)
                got = avcodec_receive_frame(codec, frame) >= 0;
            av_packet_unref(packet);
        }
        if (!got) {
            // A null packet puts the decoder into drain mode, releasing a frame it may still hold
            // after the input ran out.
            avcodec_send_packet(codec, nullptr);
            got = avcodec_receive_frame(codec, frame) >= 0;
        }
        if (!got) {
            fail("image data could not be decoded");
            break;
        }
        int w = frame->width, h = frame->height;
        // Each side is checked on its own, so a 20000×100 picture is refused although its area is
        // small.
        if (w <= 0 || h <= 0 || w > kMaxSide || h > kMaxSide) {
            fail("image size out of range");
            break;
        }
        // Cairo's ARGB32 is native-endian 32-bit words: B, G, R, A bytes on little endian.
        // JPEG's full-range YUV formats are the plain ones with a full-range flag.
        auto format = static_cast<AVPixelFormat>(frame->format);
        // Formats other than the YUVJ ones keep the range the frame reports.
        bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
        switch (format) {
            case AV_PIX_FMT_YUVJ420P: format = AV_PIX_FMT_YUV420P, fullRange = true; break;
            case AV_PIX_FMT_YUVJ422P: format = AV_PIX_FMT_YUV422P, fullRange = true; break;
            case AV_PIX_FMT_YUVJ444P: format = AV_PIX_FMT_YUV444P, fullRange = true; break;
            case AV_PIX_FMT_YUVJ440P: format = AV_PIX_FMT_YUV440P, fullRange = true; break;
            case AV_PIX_FMT_YUVJ411P: format = AV_PIX_FMT_YUV411P, fullRange = true; break;
            default: break;
        }
        // Source and destination have the same width and height, so swscale only converts the
        // pixel format.
        sws = sws_getContext(w, h, format, w, h, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) {
            fail("unsupported pixel format");
            break;
        }
        if (fullRange) {
            int* inv = nullptr;
            int* table = nullptr;
            int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
            // Reads the current settings and writes them back with the source range set to full.
            // If the read fails, the conversion keeps swscale's default range.
            if (sws_getColorspaceDetails(sws, &inv, &srcRange, &table, &dstRange, &brightness, &contrast,
                                         &saturation) >= 0)
                sws_setColorspaceDetails(sws, inv, 1, table, dstRange, brightness, contrast, saturation);
        }
        // ARGB32 is used for every source, opaque or not.
        surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            surface = nullptr;
            fail("out of memory");
            break;
        }
        // Direct pixel access must sit between a flush and cairo_surface_mark_dirty, or Cairo may
        // use stale cached data.
        cairo_surface_flush(surface);
        uint8_t* dst[4] = {cairo_image_surface_get_data(surface), nullptr, nullptr, nullptr};
        int dstStride[4] = {cairo_image_surface_get_stride(surface), 0, 0, 0};
        sws_scale(sws, frame->data, frame->linesize, 0, h, dst, dstStride);
        // Premultiply; formats without alpha come out opaque.
        for (int y = 0; y < h; ++y) {
            uint8_t* row = dst[0] + static_cast<size_t>(y) * dstStride[0];
            for (int x = 0; x < w; ++x) {
                uint8_t* p = row + 4 * x;
                // Rounded premultiply: alpha 128 with channel 200 gives (25600 + 127) / 255 = 100.
                // Alpha 255 leaves pixels unchanged, so they are skipped; alpha 0 zeroes them.
                unsigned a = p[3];
                if (a == 255) continue;
                p[0] = static_cast<uint8_t>((p[0] * a + 127) / 255);
                p[1] = static_cast<uint8_t>((p[1] * a + 127) / 255);
                p[2] = static_cast<uint8_t>((p[2] * a + 127) / 255);
            }
        }
        cairo_surface_mark_dirty(surface);
    } while (false);

    // Each free call accepts a null object, so this one sequence serves every exit path.
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (fmt) avformat_close_input(&fmt);
    // Once the I/O context exists it owns the buffer, which FFmpeg may have replaced, so
    // io->buffer is freed rather than the original pointer.
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    } else {
        av_free(ioBuffer);
    }
    return surface;
}

cairo_surface_t* decodeImage(const uint8_t* bytes, size_t size, std::string* error) {
    // A null pointer or zero length fails before any decoder is tried.
    if (!bytes || size == 0) {
        if (error) *error = "empty image data";
        return nullptr;
    }
    if (isPng(bytes, size)) {
        PngReader reader{bytes, size};
        cairo_surface_t* s = cairo_image_surface_create_from_png_stream(readPng, &reader);
        // Cairo returns an error surface rather than nullptr on failure, so that surface must
        // still be destroyed.
        if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) return s;
        cairo_surface_destroy(s);
        // Fall through: FFmpeg's PNG decoder is more forgiving of odd files.
    }
    return decodeWithFFmpeg(bytes, size, error);
}

}  // namespace ui::detail
