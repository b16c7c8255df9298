/*
 * Walks a folder tree depth-first and collects the regular, non-empty files whose names carry a
 * media extension, each with its path, size and modification time. listMusicFolder keeps a stack
 * of directories still to read and two sets of (device, inode) keys. One set stops a directory
 * from being entered twice; the other lists a file reached through several links only once.
 * hasMediaExtension is the name filter it applies before recording a file.
 */
#include "platform/media/MusicFolder.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <utility>

namespace media {

namespace {

// Must stay in ascending byte order and in lower case, because hasMediaExtension looks names up
// with std::binary_search.
constexpr std::string_view kMediaExtensions[] = {
    "3gp", "aac", "ac3", "aif", "aifc", "aiff", "amr", "ape",  "caf", "flac", "m4a",  "m4b", "m4v", "mka",
    "mov", "mp2", "mp3", "mp4", "mpc",  "oga",  "ogg", "opus", "wav", "wave", "webm", "wma", "wv",
};

using FileKey = std::pair<dev_t, ino_t>;

}  // namespace

bool hasMediaExtension(std::string_view name) {
    size_t dot = name.find_last_of('.');
    // No dot, or a dot as the last character as in "track.", means there is no extension.
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return false;
    std::string ext(name.substr(dot + 1));
    // Longer than any listed extension, so the copy is not lowered or searched; lowering lets
    // "Song.MP3" match "mp3".
    if (ext.size() > 8) return false;
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return std::binary_search(std::begin(kMediaExtensions), std::end(kMediaExtensions), ext);
}

std::vector<MusicFile> listMusicFolder(const std::string& root) {
    std::vector<MusicFile> files;
    std::set<FileKey> visitedDirectories, seenFiles;
    struct stat st;
    // stat follows links, so a root that is a link to a directory is walked; a missing root or a
    // non-directory gives an empty list.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return files;
    // The root is marked first so that a link inside the tree pointing back at it is not followed.
    visitedDirectories.insert({st.st_dev, st.st_ino});
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        DIR* d = ::opendir(dir.c_str());
        if (!d) continue;
        // Sorted names make the walk, and so which of two links to one file wins, the
        // same on every file system.
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(d)) {
            std::string_view name(entry->d_name);
            if (name.empty() || name[0] == '.') continue;  // ".", ".." and hidden entries
            names.emplace_back(name);
        }
        ::closedir(d);
        std::sort(names.begin(), names.end());
        std::vector<std::string> subdirectories;
        for (const std::string& name : names) {
            std::string path = dir;
            if (path.back() != '/') path += '/';
            path += name;
            if (::stat(path.c_str(), &st) != 0) continue;  // dangling link, link loop, vanished
            if (S_ISDIR(st.st_mode)) {
                // insert's second is false for a directory already reached by another path, which
                // is what ends link cycles.
                if (visitedDirectories.insert({st.st_dev, st.st_ino}).second)
                    subdirectories.push_back(std::move(path));
                continue;
            }
            if (!S_ISREG(st.st_mode) || st.st_size <= 0 || !hasMediaExtension(name)) continue;
            // Of several links to one file, the first path met in walk order is kept.
            if (!seenFiles.insert({st.st_dev, st.st_ino}).second) continue;
            MusicFile f;
            f.path = std::move(path);
            f.modificationTime = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
            f.size = uint64_t(st.st_size);
            files.push_back(std::move(f));
        }
        // Pushed in reverse so that the alphabetically first subdirectory is popped next.
        pending.insert(pending.end(), std::make_move_iterator(subdirectories.rbegin()),
                       std::make_move_iterator(subdirectories.rend()));
    }
    // The walk lists a directory's files before those of its subdirectories, so this sort is what
    // puts the whole list in path order.
    std::sort(files.begin(), files.end(),
              [](const MusicFile& a, const MusicFile& b) { return a.path < b.path; });
    return files;
}

}  // namespace media
