/*
 * Maps a fixed list of nine names to images decoded on demand from the embedded PNG table, one
 * stored slot per name. A name is checked against the list before the lock is taken. On its first
 * request the image is decoded under the lock, and the stored pointer is returned on every later
 * request. A failed decode is logged and leaves the slot empty, so a later call tries again.
 */
#include "pavirel/util/PVBuiltInImages.h"

#include <array>
#include <mutex>

#include "pavirel/util/PVBuiltInImageData.h"
#include "platform/foundation/Log.h"

namespace {

constexpr std::array<std::string_view, 9> kBuiltInNames = {
    "Blank-App.png", "Bypass-Off.png", "Bypass-On.png", "Pause.png",        "Play.png",
    "Record.png",    "Rewind.png",     "Skip.png",      "Switch-To-App.png"};

struct BuiltInSlots {
    std::mutex mutex;
    std::array<ui::ImagePtr, kBuiltInNames.size()> images;
};

BuiltInSlots& slots() {
    // The slots are never destroyed, so calls made during static destruction still find them.
    static BuiltInSlots& s = *new BuiltInSlots;
    return s;
}

// A linear search of the embedded table. It gives null when a listed name has no file, and
// PVBuiltInImageNamed passes that null on.
const PVBuiltInImageFile* embeddedFile(std::string_view name) {
    for (size_t i = 0; i < kPVBuiltInImageFileCount; ++i)
        if (name == kPVBuiltInImageFiles[i].name) return &kPVBuiltInImageFiles[i];
    return nullptr;
}

}  // namespace

ui::ImagePtr PVBuiltInImageNamed(std::string_view name) {
    size_t slot = 0;
    while (slot < kBuiltInNames.size() && kBuiltInNames[slot] != name) ++slot;
    if (slot == kBuiltInNames.size()) return nullptr;
    BuiltInSlots& s = slots();
    std::lock_guard lock(s.mutex);
    if (!s.images[slot]) {
        const PVBuiltInImageFile* file = embeddedFile(name);
        if (!file) return nullptr;
        // Decoded straight from the constant bytes: nothing is copied or freed.
        auto decoded = ui::Image::fromData(file->bytes, file->length, 1.0);
        if (!decoded.ok()) {
            fnd::log(fnd::LogLevel::Error, "Cannot decode built-in image " + std::string(name) + ": " +
                                               decoded.error().description());
            return nullptr;
        }
        // Stored under the lock, so every later request returns this same pointer.
        s.images[slot] = *decoded;
    }
    return s.images[slot];
}

std::vector<std::string_view> PVBuiltInImageNames() {
    return {kBuiltInNames.begin(), kBuiltInNames.end()};
}
