/*
 * Copies a video into the videos folder by writing it first under a hidden temporary name. It then
 * hard-links that copy to the first free name and removes the temporary.
 */
#include "platform/media/PhotoLibrary.h"

#include <filesystem>
#include <system_error>

#include "platform/ui/UserDirectories.h"

namespace media {

namespace fs = std::filesystem;

AccessAuthorization& PhotoLibrary::authorization() {
    // Built on first use.
    static AccessAuthorization a("LARKSPAN_PHOTOS_AUTHORIZATION", fnd::PrivacyChoices::Service::Photos);
    return a;
}

std::string PhotoLibrary::videosDirectory() {
    if (auto dir = ui::UserDirectories::directory(ui::UserDirectories::Kind::Videos)) return *dir;
    return (fs::path(ui::UserDirectories::home()) / "Videos").string();
}

fnd::Result<std::string> PhotoLibrary::saveVideo(const std::string& path, const std::string& name) {
    std::error_code ec;
    // Also false for a directory or a missing path; passing the error code keeps it from throwing.
    if (!fs::is_regular_file(path, ec)) return fnd::Error{"PhotoLibrary", 1, "no video at " + path};
    fs::path dir = videosDirectory();
    fs::create_directories(dir, ec);
    if (ec) return fnd::Error{"PhotoLibrary", 2, "cannot make " + dir.string() + ": " + ec.message()};
    fs::path source(path);
    // Only the last path component is used, so "../Up.mp4" saves as "Up.mp4".
    fs::path named = name.empty() ? source.filename() : fs::path(name).filename();
    std::string stem = named.stem().string(), ext = named.extension().string();
    // A leftover from an earlier failed save has the same name and is overwritten.
    fs::path temp = dir / ("." + named.string() + ".saving");
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(temp, ec);
        return fnd::Error{"PhotoLibrary", 3, "cannot copy " + path + ": " + ec.message()};
    }
    // Tries "clip.mp4", then "clip 2.mp4", "clip 3.mp4" and so on; any error other than a taken
    // name stops the search.
    for (int n = 1; n < 10000; ++n) {
        fs::path target = dir / (n == 1 ? stem + ext : stem + " " + std::to_string(n) + ext);
        // A hard link fails when the name is taken, so a name is never overwritten.
        fs::create_hard_link(temp, target, ec);
        if (!ec) {
            fs::remove(temp, ec);
            return target.string();
        }
        if (ec != std::errc::file_exists) break;
    }
    // Read here because remove() reuses and clears ec.
    std::string why = ec.message();
    fs::remove(temp, ec);
    return fnd::Error{"PhotoLibrary", 4, "cannot save into " + dir.string() + ": " + why};
}

}  // namespace media
