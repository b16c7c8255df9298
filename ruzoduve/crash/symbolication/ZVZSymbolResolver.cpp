/*
 * Parses the recorded "load" lines into a list sorted by base. To name an address, it finds the
 * recorded image, matches that image by uuid to one loaded now, moves the address into the current
 * copy and asks lookUp. The current images are gathered once with dl_iterate_phdr and kept by
 * uuid. ELF symbol tables are read once per path and cached, failed or mismatched reads included.
 * updateStackFrame drives these steps and adjusts the address at symbol boundaries before writing
 * the name.
 */
#include "ruzoduve/crash/symbolication/ZVZSymbolResolver.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>

#include "platform/crash/ElfImage.h"
#include "ruzoduve/crash/ZVZLogging.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"

namespace {

// Integers pass as they are, and a non-negative double such as 4096.0 becomes 4096. Null, strings,
// missing keys and negative doubles give nullopt, which makes the caller skip the line.
std::optional<uint64_t> ZVZSymbolResolverNumber(const fnd::Value& value) {
    if (!value.isInteger()) {
        if (value.kind() == fnd::Value::Kind::Double && value.doubleValue() >= 0)
            return value.unsignedValue();
        return std::nullopt;
    }
    return value.unsignedValue();
}

// "/usr/lib/libc.so.6" gives "libc.so.6". A path with no slash comes back whole.
std::string ZVZSymbolResolverLastComponent(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Called by dl_iterate_phdr for each loaded object. Returning 0 keeps the walk going, and objects
// whose facts cannot be read are skipped.
int ZVZSymbolResolverCollectImage(dl_phdr_info* info, size_t, void* context) {
    auto& images = *static_cast<std::map<std::string, ZVZLoadedImageDetails>*>(context);
    crashrt::ImageFacts facts;
    if (!crashrt::loadedImageFacts(*info, facts)) return 0;
    ZVZLoadedImageDetails details;
    details.uuid = facts.uuidText;
    details.base = facts.base;
    // An object with an empty name gets the main executable's path instead.
    if (info->dlpi_name && info->dlpi_name[0]) {
        details.path = info->dlpi_name;
    } else {
        char path[4096];
        size_t length = crashrt::mainExecutablePath(path, sizeof path);
        details.path.assign(path, length);
    }
    images.emplace(details.uuid, std::move(details));  // the first in the loader's order wins
    return 0;
}

}  // namespace

bool ZVZSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
    if (path.empty()) return false;
    auto lines = ZVZFileReadSections(path.c_str(), false);
    if (!lines || lines->empty()) {
        ZVZErrorLog("Failed to read binary image file %@", path);
        return false;
    }
    loadBinaryImagesFromSections(*lines);
    return true;
}

// Appends to what earlier calls loaded and re-sorts. stable_sort keeps record order among equal
// bases, so the first one listed is found first.
void ZVZSymbolResolver::loadBinaryImagesFromSections(const fnd::Array& lines) {
    for (const auto& line : lines) {
        const fnd::Value& load = line["load"];
        if (!load.isDictionary()) continue;
        auto base = ZVZSymbolResolverNumber(load["base"]);
        auto size = ZVZSymbolResolverNumber(load["size"]);
        if (!base || !size) continue;
        binaryImages_.push_back({*base, *size, load["uuid"].optString(), load["path"].optString()});
    }
    std::stable_sort(
        binaryImages_.begin(), binaryImages_.end(),
        [](const ZVZBinaryImageEntry& a, const ZVZBinaryImageEntry& b) { return a.base < b.base; });
}

// The sort lets the scan stop at the first base above pc. The test pc - base < size avoids
// computing base + size: with base 0x1000 and size 0x200, pc 0x11ff matches and 0x1200 does not.
const ZVZBinaryImageEntry* ZVZSymbolResolver::loadedBinaryImageForPC(uint64_t pc) const {
    for (const auto& image : binaryImages_) {
        if (image.base > pc) break;
        if (pc - image.base < image.size) return &image;
    }
    return nullptr;
}

void ZVZSymbolResolver::loadCurrentImages() {
    if (currentImagesLoaded_) return;
    currentImagesLoaded_ = true;
    dl_iterate_phdr(&ZVZSymbolResolverCollectImage, &currentImages_);
}

bool ZVZSymbolResolver::fillInImageDetails(ZVZLoadedImageDetails& details,
                                           const std::optional<std::string>& uuid) {
    if (!uuid || uuid->empty()) return false;
    loadCurrentImages();
    auto it = currentImages_.find(*uuid);
    if (it == currentImages_.end()) return false;
    details = it->second;
    return true;
}

// An unreadable file, or one with a different uuid, is cached as empty too. It is then not read
// again, and lookups in that image find nothing through its tables.
const ZVZElfSymbolTable* ZVZSymbolResolver::symbolTableFor(const ZVZLoadedImageDetails& image) {
    auto it = symbolTables_.find(image.path);
    if (it == symbolTables_.end()) {
        auto table = ZVZElfSymbolTable::readFile(image.path);
        // A file rebuilt since it was loaded names other code: it must be the same build.
        if (table && table->uuid() != image.uuid) table.reset();
        it = symbolTables_.emplace(image.path, std::move(table)).first;
    }
    return it->second ? &*it->second : nullptr;
}

std::optional<ZVZSymbolResolver::Named> ZVZSymbolResolver::lookUp(uint64_t address,
                                                                  const ZVZLoadedImageDetails& image) {
    // The loader knows the exported symbols with their sizes; it answers the nearest exported
    // symbol below even when that one ends before the address, so its answer counts only when
    // the symbol holds the address.
    Dl_info info{};
    void* entry = nullptr;
    const bool found = dladdr1(reinterpret_cast<void*>(address), &info, &entry, RTLD_DL_SYMENT) != 0;
    const auto* sym = static_cast<const ElfW(Sym)*>(entry);
    if (found && info.dli_sname && info.dli_saddr && sym) {
        const uint64_t start = reinterpret_cast<uint64_t>(info.dli_saddr);
        // The check address == start keeps a zero-size symbol that sits exactly at the address.
        if (address >= start && (address - start < sym->st_size || address == start))
            return Named{start, info.dli_sname};
    }
    const ZVZElfSymbolTable* table = symbolTableFor(image);
    if (!table || address < image.base) return std::nullopt;
    // Example: with image.base 0x7f0000100000, linkBase 0x100000 and address image.base + 0x40,
    // the file address is 0x100040. The symbol's value is mapped back the same way.
    const uint64_t fileAddress = address - image.base + table->linkBase();
    const ZVZElfSymbolTable::Symbol* symbol = table->symbolContaining(fileAddress);
    if (!symbol) return std::nullopt;
    return Named{symbol->value - table->linkBase() + image.base, symbol->name};
}

bool ZVZSymbolResolver::updateStackFrame(RUZStackFrame& frame) {
    const uint64_t address = frame.address();
    if (address == 0) return false;
    const ZVZBinaryImageEntry* entry = loadedBinaryImageForPC(address);
    if (!entry) return false;
    ZVZLoadedImageDetails image;
    if (!fillInImageDetails(image, entry->uuid)) return false;
    // The address keeps its offset into the image: recorded base R and address R + 0x40 become
    // image.base + 0x40 in the current copy.
    uint64_t local = address - entry->base + image.base;
    auto named = lookUp(local, image);
    if (!named) {
        // A call that never returns (abort, a failed assertion) may be a function's last
        // instruction: its return address lies just past the function, in the padding
        // before the next one. The call belongs to the function it ends.
        local -= 1;
        named = lookUp(local, image);
        if (!named) return false;
    } else if (named->start == local) {
        local -= 2;
        named = lookUp(local, image);
        if (!named) return false;
    }
    frame.setSymbol(named->name);
    frame.setRawSymbol(named->name);
    // When the final address is the symbol's start, the frame keeps whatever offset it had.
    if (local > named->start) frame.setOffset(local - named->start);
    frame.setLibrary(entry->path ? std::optional(ZVZSymbolResolverLastComponent(*entry->path))
                                 : std::nullopt);
    return true;
}

std::optional<RUZStackFrame> ZVZSymbolResolver::frameForAddress(uint64_t address) {
    RUZStackFrame frame = RUZStackFrame::stackFrameWithAddress(address);
    if (!updateStackFrame(frame)) return std::nullopt;
    return frame;
}
