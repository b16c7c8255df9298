/*
 * Finds the bundle a program ships with by resolving its path and checking two nearby directories
 * for an Info.plist, in a fixed order; the running program's own path is read from /proc/self/exe.
 */
#include "platform/foundation/BundleLocation.h"

#include <filesystem>

namespace fnd {

std::string BundleLocation::besideExecutable(const std::string& executable) {
    namespace fs = std::filesystem;
    if (executable.empty()) return {};
    std::error_code ec;
    fs::path program = fs::weakly_canonical(executable, ec);
    // If the path cannot be resolved, the given text is used as it stands, so parent_path() still
    // works on it.
    if (ec) program = executable;
    const fs::path dir = program.parent_path();
    // The staged folder is checked first, so it wins when both folders hold an Info.plist.
    for (const fs::path& candidate : {dir / "bundle", dir.parent_path() / "share" / program.filename()}) {
        if (fs::is_regular_file(candidate / "Info.plist", ec)) return candidate.lexically_normal().string();
    }
    return {};
}

std::string BundleLocation::besideRunningExecutable() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : besideExecutable(self.string());
}

}  // namespace fnd
