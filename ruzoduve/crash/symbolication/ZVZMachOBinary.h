#pragma once
// ZVZMachOBinary — a Mach-O file on disk (thin or universal) read into one ZVZMachOSlice per
// architecture. The file is mapped only while it is read.
//
// instanceIdentifier() is computed like the running app's build instance ID: the slices'
// UUIDs keyed by architecture name (a later slice of the same name wins), concatenated in
// ascending order of the names, SHA-1, 40 lowercase hex digits; so a binary and the
// executable built from the same link give the same identifier.
#include <memory>
#include <string>
#include <vector>

#include "ruzoduve/crash/symbolication/ZVZMachOSlice.h"

class ZVZMachOBinary {
  public:
    // Null when the file cannot be opened or holds no Mach-O slice.
    static std::shared_ptr<ZVZMachOBinary> binaryWithPath(const std::string& path);
    // The same over bytes already in memory (a universal or thin file's contents).
    static std::shared_ptr<ZVZMachOBinary> binaryWithBytes(const uint8_t* bytes, size_t size,
                                                           std::string path = {});

    const std::string& path() const { return path_; }
    const std::vector<ZVZMachOSlice>& slices() const { return slices_; }
    // The slice of this architecture name, or null.
    const ZVZMachOSlice* sliceForArchitecture(const std::string& name) const;
    std::string instanceIdentifier() const;

  private:
    std::string path_;
    std::vector<ZVZMachOSlice> slices_;
};
