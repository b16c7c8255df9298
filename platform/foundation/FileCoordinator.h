#pragma once
// fnd::FileCoordinator — readers and writers of one file taking turns, across the threads
// of this process and across processes.
//
// What a caller may rely on:
// - coordinateReading runs the reader while no coordinated writer of the same path runs
//   (readers run side by side); coordinateWriting runs the writer alone.
// - The lock is per path (after resolving ".", ".." and symbolic links of the existing
//   part), held through an in-process reader-writer lock plus flock() on a lock file kept
//   outside the coordinated directory ($XDG_RUNTIME_DIR, else /tmp), so listings of the
//   coordinated directory never show lock files.
// - Coordination nests on one thread: a read or write inside a write of the same path, or
//   a read inside a read, runs at once. A write inside a read of the same path would wait
//   for itself and is refused with EDEADLK.
// - Only cooperating code is held back: plain file operations are not blocked.
// - The block runs on the calling thread; the answer is the failure to take the lock, if
//   any (the block has not run then).

#include <functional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"

namespace fnd {

class FileCoordinator {
public:
    using Accessor = std::function<void(const std::string& path)>;

    Status coordinateReading(const std::string& path, const Accessor& reader);
    Status coordinateWriting(const std::string& path, const Accessor& writer);
    // The same for a file URL (its path); another kind of URL is refused with EINVAL.
    Status coordinateReading(const URL& url, const Accessor& reader);
    Status coordinateWriting(const URL& url, const Accessor& writer);

    // The directory holding the lock files, and the lock file of a path.
    static std::string lockDirectory();
    static std::string lockFileFor(const std::string& path);
};

}  // namespace fnd
