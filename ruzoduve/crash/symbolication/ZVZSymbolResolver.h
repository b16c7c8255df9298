#pragma once
// ZVZSymbolResolver — names the return addresses of a crashed process with the images of
// the current one. It holds the images the crashed process had loaded (the "load" lines of
// its binary-images record), finds the image that contained an address, and, when an image
// with the same identity ("uuid") is loaded now, moves the address into the current copy and
// names the symbol containing it: first through the dynamic loader, then through the image
// file's own symbol tables (checked to be the same build), so static functions get names too.
//
// What a caller may rely on:
// - The recorded images are sorted by base; where two ranges overlap, the lower base wins.
// - A return address exactly at a symbol's start is looked up 2 bytes lower (a call as the
//   last instruction of the previous function returns to the start of the next).
// - Frames it cannot name are left as they are; library and offset are only set with a name.
// - One resolver serves one report on one thread; it caches what it reads about the images
//   loaded now, so images loaded after its first lookup are not seen.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "ruzoduve/crash/RUZStackFrame.h"
#include "ruzoduve/crash/symbolication/ZVZElfSymbolTable.h"

// One "load" entry of the binary-images record.
struct ZVZBinaryImageEntry {
    uint64_t base = 0;
    uint64_t size = 0;
    std::optional<std::string> uuid;
    std::optional<std::string> path;
};

// An image of the current process.
struct ZVZLoadedImageDetails {
    std::string uuid;
    uint64_t base = 0;  // load bias + lowest PT_LOAD address, as the records give it
    std::string path;   // the file it was loaded from
};

class ZVZSymbolResolver {
  public:
    ZVZSymbolResolver() = default;

    const std::vector<ZVZBinaryImageEntry>& binaryImages() const { return binaryImages_; }

    // Reads the binary-images record; false (with an error line) when it holds no line.
    bool loadBinaryImagesFromFile(const std::string& path);
    // The same from the record's parsed lines (each {"load": {...}} or another section).
    void loadBinaryImagesFromSections(const fnd::Array& lines);

    // The first recorded image, in base order, with base <= pc < base + size.
    const ZVZBinaryImageEntry* loadedBinaryImageForPC(uint64_t pc) const;
    // The current process's image with this identity.
    bool fillInImageDetails(ZVZLoadedImageDetails& details, const std::optional<std::string>& uuid);

    // Names the frame's address; true when the frame was updated.
    bool updateStackFrame(RUZStackFrame& frame);
    std::optional<RUZStackFrame> frameForAddress(uint64_t address);

  private:
    struct Named {
        uint64_t start = 0;
        std::string name;
    };
    // The symbol containing address in the current image; nullopt when none is known.
    std::optional<Named> lookUp(uint64_t address, const ZVZLoadedImageDetails& image);
    const ZVZElfSymbolTable* symbolTableFor(const ZVZLoadedImageDetails& image);
    void loadCurrentImages();

    std::vector<ZVZBinaryImageEntry> binaryImages_;
    bool currentImagesLoaded_ = false;
    std::map<std::string, ZVZLoadedImageDetails> currentImages_;            // by uuid
    std::map<std::string, std::optional<ZVZElfSymbolTable>> symbolTables_;  // by path
};
