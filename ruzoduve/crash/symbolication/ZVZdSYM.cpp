/*
 * Opens a debug-symbol bundle by reading the first non-hidden regular file under its
 * Contents/Resources/DWARF directory, in sorted path order, as a Mach-O binary. It then answers
 * whether any slice of that binary carries a given UUID.
 */
#include "ruzoduve/crash/symbolication/ZVZdSYM.h"

#include <algorithm>
#include <filesystem>
#include <vector>

std::shared_ptr<ZVZdSYM> ZVZdSYM::dSYMWithPath(const std::string& bundlePath) {
    const std::filesystem::path dwarf =
        std::filesystem::path(bundlePath) / "Contents" / "Resources" / "DWARF";
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    // A missing or unreadable directory sets ec and ends the loop with no files, so the result is
    // null rather than an exception.
    for (std::filesystem::directory_iterator it(dwarf, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        std::error_code typeError;
        if (it->is_regular_file(typeError)) files.push_back(it->path());
    }
    if (files.empty()) return nullptr;
    // Sorting keeps the choice the same whatever order the directory lists its files in.
    std::sort(files.begin(), files.end());
    auto binary = ZVZMachOBinary::binaryWithPath(files.front().string());
    if (!binary) return nullptr;
    auto dsym = std::make_shared<ZVZdSYM>();
    dsym->bundlePath_ = bundlePath;
    dsym->binary_ = std::move(binary);
    return dsym;
}

bool ZVZdSYM::containsUUID(const std::string& uuid) const {
    for (const auto& slice : binary_->slices())
        if (slice.uuid() == uuid) return true;
    return false;
}
