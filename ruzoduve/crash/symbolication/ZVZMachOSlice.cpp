/*
 * Builds one slice's value from a slice record in a single pass over its load commands, copying
 * each fact it keeps into owned strings and vectors. When a command kind repeats, a later LC_UUID
 * or LC_ID_DYLIB replaces the earlier value. Each LC_LOAD_DYLIB path and each version command is
 * appended in command order.
 */
#include "ruzoduve/crash/symbolication/ZVZMachOSlice.h"

ZVZMachOSlice::ZVZMachOSlice(const ZVZMachOSliceRecord& record)
    : cpuType_(record.cputype), cpuSubtype_(record.cpusubtype) {
    // The name stays empty when no architecture name is found for the record's CPU type.
    if (const char* name = ZVZMachOSliceGetArchitectureName(&record)) architectureName_ = name;
    ZVZMachOSliceEnumerateLoadCommands(&record, [this](uint32_t type, uint32_t, const uint8_t* command) {
        switch (type) {
            case kZVZMachOLCUUID:
                if (const uint8_t* bytes = ZVZMachOGetUUID(command)) {
                    // The 33 bytes hold the 32 hex digits and their terminating NUL.
                    char text[33];
                    ZVZMachONormalizeUUID(bytes, text);
                    uuid_ = text;
                }
                break;
            case kZVZMachOLCLoadDylib:
                // A command whose path cannot be read adds nothing rather than an empty entry.
                if (const char* path = ZVZMachOGetDylibPath(command)) linkedDylibs_.emplace_back(path);
                break;
            case kZVZMachOLCIdDylib:
                if (const char* path = ZVZMachOGetDylibPath(command)) installName_ = path;
                break;
            case kZVZMachOLCVersionMinMacOSX:
            case kZVZMachOLCVersionMinIPhoneOS:
            case kZVZMachOLCVersionMinTVOS:
            case kZVZMachOLCVersionMinWatchOS:
            case kZVZMachOLCBuildVersion:
                versionCommands_.push_back(
                    {type, ZVZMachOGetMinimumOSVersion(command), ZVZMachOGetLinkedSDKVersion(command)});
                break;
            default:
                break;
        }
    });
}
