/*
 * Keeps one process-wide launch-URL directory behind a mutex: install() sets it once, and shared()
 * hands out a reference to it, or null before any install.
 */
#include "pavirel/types/PVIAALaunchURLDirectory.h"

#include <mutex>

namespace {
struct PVIAALaunchURLDirectorySlot {
    std::mutex mutex;
    std::shared_ptr<PVIAALaunchURLDirectory> directory;
};
// Never destroyed (see install()).
PVIAALaunchURLDirectorySlot& PVIAALaunchURLDirectoryShared() {
    // Allocated and never freed, so the mutex and the directory stay usable even during static
    // destruction at exit.
    static auto* slot = new PVIAALaunchURLDirectorySlot;
    return *slot;
}
}  // namespace

std::shared_ptr<PVIAALaunchURLDirectory> PVIAALaunchURLDirectory::shared() {
    auto& slot = PVIAALaunchURLDirectoryShared();
    std::lock_guard guard(slot.mutex);
    return slot.directory;
}

bool PVIAALaunchURLDirectory::install(std::shared_ptr<PVIAALaunchURLDirectory> directory) {
    auto& slot = PVIAALaunchURLDirectoryShared();
    std::lock_guard guard(slot.mutex);
    // The first install wins; a later directory is refused and released when the argument goes
    // away.
    if (slot.directory) return false;
    slot.directory = std::move(directory);
    return true;
}
