#pragma once
// ZVZdSYM — a debug-symbol bundle ("<name>.dSYM"): the Mach-O file of debug information in
// its "Contents/Resources/DWARF" directory (the first regular file there by name; hidden
// files are passed over), read as a ZVZMachOBinary. Its slices' UUIDs are those of the
// binary it belongs to.
#include <memory>
#include <string>

#include "ruzoduve/crash/symbolication/ZVZMachOBinary.h"

class ZVZdSYM {
  public:
    // Null when the bundle has no such file or it is no Mach-O file.
    static std::shared_ptr<ZVZdSYM> dSYMWithPath(const std::string& bundlePath);

    const std::string& bundlePath() const { return bundlePath_; }
    const std::string& executablePath() const { return binary_->path(); }
    const std::shared_ptr<ZVZMachOBinary>& binary() const { return binary_; }
    // Whether a slice has this UUID (32 lowercase hex digits): the bundle belongs to that build.
    bool containsUUID(const std::string& uuid) const;

  private:
    std::string bundlePath_;
    std::shared_ptr<ZVZMachOBinary> binary_;
};
