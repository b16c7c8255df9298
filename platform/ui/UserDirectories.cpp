/*
 * Finds the user's folders. home() takes the override first, then $HOME if it is absolute, then
 * the password entry, and finally "/". directory() reads the kind's key from the XDG user-dirs
 * file under the config folder, expanding a leading $HOME. It falls back to home joined with the
 * display name, and for Downloads also to "Download". Every answer must be an existing directory.
 * The mutex guards only the override string; file reads and environment lookups run without the
 * lock.
 */
#include "platform/ui/UserDirectories.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace ui {

namespace {

std::mutex gMutex;
std::string& gHomeOverride() {
    // The string is allocated on the heap and never destroyed, so it stays valid during static
    // destruction.
    static auto* home = new std::string;
    return *home;
}

bool isDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

const char* xdgKey(UserDirectories::Kind kind) {
    switch (kind) {
        case UserDirectories::Kind::Music: return "XDG_MUSIC_DIR";
        case UserDirectories::Kind::Videos: return "XDG_VIDEOS_DIR";
        case UserDirectories::Kind::Documents: return "XDG_DOCUMENTS_DIR";
        case UserDirectories::Kind::Downloads: return "XDG_DOWNLOAD_DIR";
        case UserDirectories::Kind::Desktop: return "XDG_DESKTOP_DIR";
        // Home has no key; directory() returns before it would look one up.
        case UserDirectories::Kind::Home: return "";
    }
    return "";
}

// The value for `key` in a user-dirs file: `XDG_MUSIC_DIR="$HOME/Music"` or an absolute path.
std::optional<std::string> readUserDirs(const std::string& file, const std::string& key, const std::string& home) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // Leading blanks and '#' comment lines are skipped, and the key must be the first word on
        // the line.
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (line.compare(start, key.size(), key) != 0) continue;
        size_t eq = line.find('=', start + key.size());
        // Only blanks may stand between the key and '='. A line such as XDG_MUSIC_DIR_X=...
        // therefore does not match XDG_MUSIC_DIR, because its first non-blank character after the
        // key is '_'.
        if (eq == std::string::npos || line.find_first_not_of(" \t", start + key.size()) != eq) continue;
        std::string value = line.substr(eq + 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
        // One pair of surrounding quotes is removed, after trailing blanks and a carriage return
        // have been trimmed.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // Only a leading $HOME is expanded: "$HOME/Music" becomes the home path followed by
        // "/Music".
        if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
        // The first matching line decides the answer. A relative or empty value gives none, and
        // any later duplicate of the key is never read.
        if (value.empty() || value[0] != '/') return std::nullopt;
        // "$HOME/" alone means the folder is not set (the desktop's convention).
        if (value == home || value == home + "/") return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

void UserDirectories::setHomeOverride(std::string home) {
    std::lock_guard lock(gMutex);
    gHomeOverride() = std::move(home);
}

std::string UserDirectories::home() {
    {
        std::lock_guard lock(gMutex);
        // The override is returned as a copy, taken while the lock is held.
        if (!gHomeOverride().empty()) return gHomeOverride();
    }
    // An empty or relative $HOME is ignored.
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return h;
    if (passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

const char* UserDirectories::displayName(Kind kind) {
    switch (kind) {
        case Kind::Home: return "Home";
        case Kind::Music: return "Music";
        case Kind::Videos: return "Videos";
        case Kind::Documents: return "Documents";
        case Kind::Downloads: return "Downloads";
        case Kind::Desktop: return "Desktop";
    }
    return "";
}

std::optional<std::string> UserDirectories::directory(Kind kind) {
    const std::string h = home();
    // Home is answered only when that path is an existing directory.
    if (kind == Kind::Home) return isDirectory(h) ? std::optional<std::string>(h) : std::nullopt;
    bool overridden;
    {
        std::lock_guard lock(gMutex);
        overridden = !gHomeOverride().empty();
    }
    std::string config = h + "/.config";
    // With an override set, XDG_CONFIG_HOME is ignored, so tests read only the .config folder
    // under the override.
    if (!overridden)
        if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') config = x;
    // A named folder that does not exist falls through to the fallback instead of giving no
    // answer.
    if (auto named = readUserDirs(config + "/user-dirs.dirs", xdgKey(kind), h); named && isDirectory(*named))
        return named;
    std::string fallback = h + "/" + displayName(kind);
    // If the home path's "Downloads" folder is missing, its "Download" folder is tried instead.
    if (kind == Kind::Downloads && !isDirectory(fallback)) fallback = h + "/Download";
    return isDirectory(fallback) ? std::optional<std::string>(fallback) : std::nullopt;
}

std::vector<std::pair<UserDirectories::Kind, std::string>> UserDirectories::existing() {
    std::vector<std::pair<Kind, std::string>> out;
    // The order is fixed, with home first; kinds with no existing folder are left out.
    for (Kind k : {Kind::Home, Kind::Music, Kind::Videos, Kind::Documents, Kind::Downloads, Kind::Desktop})
        if (auto d = directory(k)) out.emplace_back(k, *d);
    return out;
}

}  // namespace ui
