#pragma once
// Test fixtures for the music library: small tagged songs made with the ffmpeg tool at
// test time. Header-only; for tests and benchmarks.

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio/testing/AudioFixtures.h"

namespace media::testing {

using Tags = std::vector<std::pair<std::string, std::string>>;

// Writes a short sine tone with `tags` ("title", "album", "artist", "album_artist",
// "track", "disc", "TBPM", ...) to `path` (the codec follows the extension); with
// `withCover` a small red picture is attached. True when ffmpeg made the file.
inline bool makeSong(const std::string& path, const Tags& tags, bool withCover = false,
                     double seconds = 0.25) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=f=440:d=" + std::to_string(seconds);
    if (withCover) cmd += " -f lavfi -i color=c=red:s=16x16:d=1 -frames:v 1";
    if (withCover) cmd += " -map 0:a -map 1:v -c:v png -disposition:v attached_pic";
    cmd += " -fflags +bitexact -flags:a +bitexact";
    for (const auto& [key, value] : tags)
        cmd += " -metadata " + audio::testing::shellQuoted(key + "=" + value);
    cmd += " " + audio::testing::shellQuoted(path);
    return audio::testing::run(cmd) == 0 && std::filesystem::exists(path);
}

// Writes a short video (a moving test picture with a tone) with `tags` to `path`.
inline bool makeVideo(const std::string& path, const Tags& tags, double seconds = 0.5) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::string d = std::to_string(seconds);
    std::string cmd =
        "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=25:d=" + d +
        " -f lavfi -i sine=f=440:d=" + d + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac";
    for (const auto& [key, value] : tags)
        cmd += " -metadata " + audio::testing::shellQuoted(key + "=" + value);
    cmd += " " + audio::testing::shellQuoted(path);
    return audio::testing::run(cmd) == 0 && std::filesystem::exists(path);
}

// Moves a file's modification time `seconds` away from now, so that a rewrite in the
// same second still counts as a change.
inline void shiftModificationTime(const std::string& path, double seconds) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return;
    timespec times[2];
    times[0] = st.st_atim;
    times[1] = st.st_mtim;
    times[1].tv_sec += time_t(seconds);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

}  // namespace media::testing
