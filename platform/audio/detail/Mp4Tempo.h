#pragma once
// Internal: the tempo ('tmpo' item, beats per minute) of an MPEG-4 / QuickTime file's
// iTunes item list, which FFmpeg's demuxer does not hand out. Reads only the box headers
// on the way to moov/udta/meta/ilst and that item list itself (at most 16 MiB), with
// every size checked against its parent; anything malformed is simply "no tempo".

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace audio::detail {

std::optional<int64_t> mp4Tempo(const std::string& path);
// The same on an open file (its position is moved).
std::optional<int64_t> mp4Tempo(std::FILE* file);

}  // namespace audio::detail
