#pragma once
// PhotoLibraryService — saves a recorded video to the photo library (the videos folder).
// Fire and forget: a file that is not a readable video, refused access, or a movie the
// MPEG-4 container cannot hold saves nothing and says nothing. The intermediate Documents/"import.mp4" exists only
// while a save runs and is removed in every case where it was made. Steps after the
// first run off the main thread and touch only files and the library.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"

namespace media {
class Asset;
}

class PhotoLibraryService {
  public:
    static constexpr const char* kTemporaryName = "import.mp4";

    static void addVideo(const fnd::URL& url, std::function<void()> done = {});
    // Writes the asset's sound and picture, packets unchanged, into an MPEG-4 movie at
    // Documents/"import.mp4" (an older one there is removed first), in the background.
    // Completed: (URL, none); failed: (URL, error); cancelled: (none, none).
    static void exportAssetToMP4(
        const std::shared_ptr<media::Asset>& asset,
        std::function<void(std::optional<fnd::URL>, std::optional<fnd::Error>)> completion);
    // Saves the movie to the library under `name` (empty: the file's own name).
    static void saveMP4Video(const fnd::URL& url, std::function<void()> completion, std::string name = {});
    static void removeTemporaryCreatedItemAtURL(const fnd::URL& url);
    static fnd::URL temporaryURL();
};
