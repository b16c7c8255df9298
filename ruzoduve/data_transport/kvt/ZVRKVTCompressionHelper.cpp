/*
 * Gzips upload bodies through the shared gzip utility and recognises gzip data by its two leading
 * magic bytes.
 */
#include "ruzoduve/data_transport/kvt/ZVRKVTCompressionHelper.h"

#include "ruzoduve/utilities/VDUGzip.h"

std::optional<fnd::Data> ZVRKVTCompressionHelper::gzippedData(const fnd::Data& data) {
    if (data.empty() || data.size() > 4'294'967'295ull) return std::nullopt;
    return vdu_dataByGzippingData(data);
}

bool ZVRKVTCompressionHelper::isGzipped(const fnd::Data& data) {
    return data.size() > 1 && data[0] == 0x1f && data[1] == 0x8b;
}
