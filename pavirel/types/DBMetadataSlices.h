#pragma once
// Long metadata values travel in slices: a value is cut into slices of at most 200 bytes
// stored under "<key>[0]", "<key>[1]", … (every value so written is cut, whatever its
// length; empty data writes nothing). Joining reads the slices in order until the first
// missing index.

#include <string_view>

#include "platform/foundation/Value.h"

inline constexpr size_t kDBMetadataSliceLength = 200;

void DBSplitDataIntoMetadata(const fnd::Data& data, fnd::Dictionary& metadata, std::string_view key);
// The joined slices (data or string values); empty when "<key>[0]" is missing. A slice of
// another kind ends the value like a missing one.
fnd::Data DBUnsplitMetadata(const fnd::Dictionary& metadata, std::string_view key);
