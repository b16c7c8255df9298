#pragma once
// fnd::MirroredMapping — memory whose pages appear twice, back to back: for every k below
// `length`, base[k] and base[length + k] are the same byte. A ring buffer on such memory
// reads and writes any run of up to `length` bytes as one contiguous block.
//
// A caller may rely on:
// - mapMirrored either returns a base address with both halves mapped (read/write,
//   shared, zero-filled) or nothing, having released whatever it made on the way;
// - unmapMirrored releases the 2 x length bytes of address space of a successful map.

#include <cstddef>
#include <cstdint>

namespace fnd {

// The virtual-memory page size.
size_t pageSize();

// The step that failed, for the caller's diagnostics.
enum class MirrorStep { None, Reserve, CreateMemory, MapLower, MapUpper, Misplaced };

struct MirrorFailure {
    MirrorStep step = MirrorStep::None;
    int error = 0;  // errno of the failing call (0 for Misplaced)
};

// `length` must be a non-zero multiple of pageSize(). Null on failure (failure filled in
// when given).
void* mapMirrored(size_t length, MirrorFailure* failure = nullptr);
void unmapMirrored(void* base, size_t length);

// Test hook: the next `count` calls of mapMirrored fail at `step` (after the steps before
// it succeeded, so the release of partial work is exercised). MirrorStep::None clears it.
void failNextMirrorMaps(MirrorStep step, int count);
// Mappings currently held by mapMirrored (live address ranges), for leak checks.
int liveMirroredMappings();

}  // namespace fnd
