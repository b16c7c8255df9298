#pragma once
// media::PhotoLibrary — the user's videos on the desktop: the XDG videos folder
// (user-dirs.dirs, else ~/Videos).
//
// A caller may rely on:
// - authorization() is the photo library's permission ($LARKSPAN_PHOTOS_AUTHORIZATION);
// - saveVideo() copies a video into the folder (made when missing) under its name,
//   or with " 2", " 3", ... before the extension when the name is taken, so nothing of
//   the user's is overwritten; the copy appears whole (written aside, then renamed);
// - pickable videos are the folder's files of a movie type (see videoTypes()).
// Thread-safe.

#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/media/AccessAuthorization.h"

namespace media {

class PhotoLibrary {
  public:
    static AccessAuthorization& authorization();
    // The videos folder (it may not exist yet).
    static std::string videosDirectory();
    // The document types a video pick lists.
    static std::vector<std::string> videoTypes() { return {"public.movie"}; }
    // Saves a copy of the video at `path` under `name` (empty: the file's own name);
    // answers the path of the copy.
    static fnd::Result<std::string> saveVideo(const std::string& path, const std::string& name = {});
};

}  // namespace media
