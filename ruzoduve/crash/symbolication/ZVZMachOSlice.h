#pragma once
// ZVZMachOSlice — what one architecture slice of a Mach-O file says about itself: its
// architecture name, its UUID (32 lowercase hex digits, empty without LC_UUID), the
// libraries it links (LC_LOAD_DYLIB paths, in command order), its own install name
// (LC_ID_DYLIB) and its version load commands. A plain value, copied out of the file.
#include <cstdint>
#include <string>
#include <vector>

#include "ruzoduve/crash/unwind/ZVZMachO.h"

class ZVZMachOSlice {
  public:
    struct VersionCommand {
        uint32_t command = 0;  // LC_VERSION_MIN_* or LC_BUILD_VERSION
        ZVZMachOVersion minimumOS;
        ZVZMachOVersion linkedSDK;
    };

    // Reads a slice of mapped bytes (bounded as the toolkit bounds it).
    explicit ZVZMachOSlice(const ZVZMachOSliceRecord& record);

    const std::string& architectureName() const { return architectureName_; }
    const std::string& uuid() const { return uuid_; }
    const std::string& installName() const { return installName_; }
    const std::vector<std::string>& linkedDylibs() const { return linkedDylibs_; }
    const std::vector<VersionCommand>& versionCommands() const { return versionCommands_; }
    int32_t cpuType() const { return cpuType_; }
    int32_t cpuSubtype() const { return cpuSubtype_; }

  private:
    std::string architectureName_;
    std::string uuid_;
    std::string installName_;
    std::vector<std::string> linkedDylibs_;
    std::vector<VersionCommand> versionCommands_;
    int32_t cpuType_ = 0;
    int32_t cpuSubtype_ = 0;
};
