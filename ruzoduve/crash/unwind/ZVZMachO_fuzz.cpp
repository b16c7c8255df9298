// Fuzz target: the Mach-O toolkit over untrusted file bytes (fat and thin headers, load
// commands and their getters, section and segment lookups).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ruzoduve/crash/unwind/ZVZMachO.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly size bytes, so a read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    ZVZMachOEnumerateSlicesAtAddress(bytes.data(), bytes.size(), [](const ZVZMachOSliceRecord& slice) {
        ZVZMachOSliceGetArchitectureName(&slice);
        ZVZMachOSliceEnumerateLoadCommands(&slice, [](uint32_t type, uint32_t, const uint8_t* command) {
            char text[64];
            ZVZMachOVersion version;
            switch (type) {
                case kZVZMachOLCUUID:
                    ZVZMachONormalizeUUID(ZVZMachOGetUUID(command), text);
                    break;
                case kZVZMachOLCIdDylib:
                case kZVZMachOLCLoadDylib:
                    ZVZMachOGetDylibPath(command);
                    break;
                case kZVZMachOLCEncryptionInfo:
                case kZVZMachOLCEncryptionInfo64:
                    ZVZMachOIsEncrypted(command);
                    break;
                default:
                    version = ZVZMachOGetMinimumOSVersion(command);
                    ZVZMachOFormatVersion(&version, text, sizeof(text));
                    version = ZVZMachOGetLinkedSDKVersion(command);
                    ZVZMachOFormatVersion(&version, text, sizeof(text));
            }
        });
        ZVZMachOSection section;
        ZVZMachOSliceGetSectionByName(&slice, "__TEXT", "__unwind_info", &section);
        ZVZMachOSliceGetSectionByName(&slice, "__DATA", "__crash_info", &section);
        uint64_t vmsize = 0;
        ZVZMachOSliceGetSegmentSize(&slice, "__TEXT", &vmsize);
    });
    return 0;
}
