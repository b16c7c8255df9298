/*
 * Compresses a buffer into gzip and inflates gzip or zlib input back, each in one zlib pass that
 * moves output through a 1024-byte stack chunk into a growing fnd::Data. Once zlib is initialised,
 * every failure ends the stream before nullopt is returned, and errors reach the caller only
 * through the optional out-parameter.
 */
#include "ruzoduve/utilities/VDUGzip.h"

#include <zlib.h>

#include <cstdint>
#include <string>

namespace {

constexpr size_t kChunk = 1024;
// zlib's avail_in is a uInt, so lengths from 2^32 up would be cut short by the casts below.
constexpr uint64_t k4GiB = uint64_t(1) << 32;

void setError(fnd::Error* error, int64_t code, fnd::Dictionary info) {
    if (error) *error = fnd::Error(kVDUZlibErrorDomain, code, std::move(info));
}

void setZlibError(fnd::Error* error, int status, const char* message) {
    fnd::Dictionary info;
    info.set(kVDUZlibErrorKey, fnd::Value(int64_t(status)));
    if (message) info.set(fnd::kErrorDescriptionKey, fnd::Value(message));
    setError(error, VDUZlibErrorInternal, std::move(info));
}

}  // namespace

std::optional<fnd::Data> vdu_dataByGzippingData(const uint8_t* bytes, size_t length, fnd::Error* error) {
    if (!bytes || length == 0) return std::nullopt;
    if (uint64_t(length) >= k4GiB) {
        setError(error, VDUZlibErrorGreaterThan32BitsToCompress, {});
        return std::nullopt;
    }
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = uInt(length);
    // Window bits 31 are 15 plus 16, which makes zlib write a gzip header and trailer rather than
    // a zlib wrapper.
    int status = deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    if (status != Z_OK) {
        setZlibError(error, status, nullptr);
        return std::nullopt;
    }
    fnd::Data out;
    out.reserve(length / 4);
    uint8_t chunk[kChunk];
    for (;;) {
        stream.next_out = chunk;
        stream.avail_out = kChunk;
        // With Z_FINISH and all input given, deflate answers Z_OK while more output waits and
        // Z_STREAM_END once the trailer is out, so only the latter ends the loop.
        status = deflate(&stream, Z_FINISH);
        if (status != Z_OK && status != Z_STREAM_END) {
            setZlibError(error, status, nullptr);
            deflateEnd(&stream);
            return std::nullopt;
        }
        out.insert(out.end(), chunk, chunk + (kChunk - stream.avail_out));
        if (status == Z_STREAM_END) break;
    }
    deflateEnd(&stream);
    return out;
}

std::optional<fnd::Data> vdu_dataByInflatingGzippedData(const uint8_t* bytes, size_t length,
                                                        fnd::Error* error) {
    if (!bytes || length == 0 || uint64_t(length) >= k4GiB) return std::nullopt;
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(bytes);
    stream.avail_in = uInt(length);
    // Window bits 47 are 15 plus 32, so inflate detects a gzip or a zlib header by itself.
    int status = inflateInit2(&stream, 47);
    if (status != Z_OK) {
        setZlibError(error, status, stream.msg);
        return std::nullopt;
    }
    fnd::Data out;
    // Four times the input, as a first guess, but never beyond the output limit.
    out.reserve(std::min<uint64_t>(uint64_t(length) * 4, kVDUInflateOutputLimit));
    uint8_t chunk[kChunk];
    for (;;) {
        stream.next_out = chunk;
        stream.avail_out = kChunk;
        status = inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            setZlibError(error, status, stream.msg);
            inflateEnd(&stream);
            return std::nullopt;
        }
        const size_t produced = kChunk - stream.avail_out;
        // Checked before appending, so the result never grows past the limit: with 100 bytes of
        // room left and a full 1024-byte chunk, the call fails.
        if (out.size() + produced > kVDUInflateOutputLimit) {
            setZlibError(
                error, Z_MEM_ERROR,
                ("Inflated data exceeds the limit of " + std::to_string(kVDUInflateOutputLimit) + " bytes")
                    .c_str());
            inflateEnd(&stream);
            return std::nullopt;
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (status == Z_STREAM_END) break;
    }
    // Bytes still unread after the end of the stream, such as trailing garbage, turn a finished
    // inflate into error 1026.
    const size_t remaining = stream.avail_in;
    inflateEnd(&stream);
    if (remaining > 0) {
        fnd::Dictionary info;
        info.set(kVDURemainingBytesKey, fnd::Value(uint64_t(remaining)));
        setError(error, VDUZlibErrorDataRemaining, std::move(info));
        return std::nullopt;
    }
    return out;
}
