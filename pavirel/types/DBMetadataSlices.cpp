/*
 * Stores a byte value in a dictionary as consecutive 200-byte slices under indexed keys, and joins
 * them back in index order. This lets a long value fit in entries of bounded size.
 */
#include "pavirel/types/DBMetadataSlices.h"

#include <algorithm>
#include <string>

namespace {

// Key "seq" with index 2 gives "seq[2]"; the index is plain decimal with no padding.
std::string pieceKey(std::string_view key, size_t index) {
    return std::string(key) + "[" + std::to_string(index) + "]";
}

}  // namespace

void DBSplitDataIntoMetadata(const fnd::Data& data, fnd::Dictionary& metadata, std::string_view key) {
    // 450 bytes become slices of 200, 200 and 50 under [0], [1] and [2].
    for (size_t at = 0, index = 0; at < data.size(); at += kDBMetadataSliceLength, ++index) {
        size_t length = std::min(kDBMetadataSliceLength, data.size() - at);
        metadata.set(pieceKey(key, index), fnd::Value(fnd::Data(data.begin() + ptrdiff_t(at),
                                                                data.begin() + ptrdiff_t(at + length))));
    }
}

fnd::Data DBUnsplitMetadata(const fnd::Dictionary& metadata, std::string_view key) {
    fnd::Data joined;
    // The loop stops at the first missing index, so slices after a gap are never read. String
    // slices are appended as their raw bytes.
    for (size_t index = 0;; ++index) {
        const fnd::Value* piece = metadata.find(pieceKey(key, index));
        if (!piece) break;
        if (piece->isData()) {
            joined.insert(joined.end(), piece->data().begin(), piece->data().end());
        } else if (piece->isString()) {
            joined.insert(joined.end(), piece->string().begin(), piece->string().end());
        } else {
            break;
        }
    }
    return joined;
}
