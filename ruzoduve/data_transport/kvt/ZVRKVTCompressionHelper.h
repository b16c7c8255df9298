#pragma once
// ZVRKVTCompressionHelper — gzip for upload bodies: a whole buffer deflated at the default
// level with a gzip header and trailer (32 KB window, memory level 8). Empty data and data
// of 4 GiB or more give nullopt, as does a zlib failure.

#include <optional>

#include "platform/foundation/Value.h"

class ZVRKVTCompressionHelper {
  public:
    static std::optional<fnd::Data> gzippedData(const fnd::Data& data);
    // True when the data holds more than one byte and starts with the gzip magic 1F 8B.
    static bool isGzipped(const fnd::Data& data);
};
