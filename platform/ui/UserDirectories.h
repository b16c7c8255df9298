#pragma once
// ui::UserDirectories — the user's own folders on the desktop: home, and the music,
// videos, documents, downloads and desktop folders named in the XDG user-dirs file
// ($XDG_CONFIG_HOME/user-dirs.dirs, else ~/.config/user-dirs.dirs), else the usual
// "~/Music"-style folders. A folder is answered only when it exists. Thread-safe.

#include <optional>
#include <string>
#include <vector>

namespace ui {

class UserDirectories {
public:
    enum class Kind { Home, Music, Videos, Documents, Downloads, Desktop };

    static std::string home();
    static std::optional<std::string> directory(Kind kind);
    // Name for display ("Music", "Videos", ...).
    static const char* displayName(Kind kind);
    // The folders that exist, home first.
    static std::vector<std::pair<Kind, std::string>> existing();

    // Tests: a home folder (its .config/user-dirs.dirs is read, the environment is not);
    // "" returns to the environment.
    static void setHomeOverride(std::string home);
};

}  // namespace ui
