#pragma once
// Gzip compression and gzip/zlib decompression of whole buffers, over zlib.
//
// Failures return nullopt and, when `error` is given, set an error of domain
// kVDUZlibErrorDomain:
//   1024  input of 4 GiB or more (compression only);
//   1025  zlib refused: user info kVDUZlibErrorKey = zlib's status; for decompression
//         also the description (zlib's message, or the output limit below);
//   1026  decompression ended with bytes left after the stream: kVDURemainingBytesKey.
// Empty input returns nullopt without an error (callers send an empty body instead).
//
// Decompression stops at kVDUInflateOutputLimit bytes of output with 1025 and zlib's
// memory status: a small hostile body must not exhaust memory.

#include <cstddef>
#include <optional>

#include "platform/foundation/Error.h"

inline constexpr const char* kVDUZlibErrorDomain = "com.vodade.VDUNSDataZlibErrorDomain";
inline constexpr const char* kVDUZlibErrorKey = "VDUNSDataZlibErrorKey";
inline constexpr const char* kVDURemainingBytesKey = "VDUNSDataZlibRemainingBytesKey";
inline constexpr size_t kVDUInflateOutputLimit = size_t(64) << 20;

enum VDUZlibErrorCode : int64_t {
    VDUZlibErrorGreaterThan32BitsToCompress = 1024,
    VDUZlibErrorInternal = 1025,
    VDUZlibErrorDataRemaining = 1026,
};

std::optional<fnd::Data> vdu_dataByGzippingData(const uint8_t* bytes, size_t length,
                                                fnd::Error* error = nullptr);
inline std::optional<fnd::Data> vdu_dataByGzippingData(const fnd::Data& data, fnd::Error* error = nullptr) {
    return vdu_dataByGzippingData(data.data(), data.size(), error);
}

std::optional<fnd::Data> vdu_dataByInflatingGzippedData(const uint8_t* bytes, size_t length,
                                                        fnd::Error* error = nullptr);
inline std::optional<fnd::Data> vdu_dataByInflatingGzippedData(const fnd::Data& data,
                                                               fnd::Error* error = nullptr) {
    return vdu_dataByInflatingGzippedData(data.data(), data.size(), error);
}
