#pragma once
// Lists the files of a music folder that may be songs, for the library's scan.
//
// A caller may rely on:
// - symbolic links are followed, but every directory and every file is visited once
//   (by device and inode), so a link back up the tree or between two folders ends;
// - hidden entries (a name starting with ".") and everything below a hidden directory,
//   zero-length files, and anything but regular files (FIFOs, sockets, devices) are left
//   out, as are files without a media extension (checked without opening them);
// - a directory that cannot be read is passed over; the walk never fails as a whole;
// - the list is sorted by path, so the same folder gives the same list every time.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace media {

struct MusicFile {
    std::string path;              // below the root, as walked (links not resolved)
    int64_t modificationTime = 0;  // nanoseconds since the epoch
    uint64_t size = 0;
};

std::vector<MusicFile> listMusicFolder(const std::string& root);

// Whether a file name ends in one of the audio and video extensions the library reads.
bool hasMediaExtension(std::string_view name);

}  // namespace media
