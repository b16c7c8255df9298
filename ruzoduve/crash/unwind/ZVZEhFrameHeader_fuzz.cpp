// Fuzz target: the .eh_frame_hdr lookup over untrusted bytes. The input is an
// .eh_frame_hdr whose pointers (pc- or data-relative) lead into the input itself, as in an
// image where .eh_frame follows its header; looked up at pcs spread over the table.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ruzoduve/crash/unwind/ZVZEhFrameHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8) return 0;
    std::vector<uint8_t> bytes(data, data + size);
    const uintptr_t header = reinterpret_cast<uintptr_t>(bytes.data());
    auto record = std::make_unique<ZVZDwarfCFIRecord>();
    const uint64_t pcs[] = {header, header + size / 2, header + size, uint64_t(data[size - 1]) << 8, 0};
    for (uint64_t pc : pcs) ZVZEhFrameHeaderFindFDE(header, pc, record.get());
    ZVZEhFrameScanForFDE(header, header + data[0], record.get());
    return 0;
}
