#pragma once
// ui::DesktopEntry — how an app shows itself to a freedesktop desktop: the desktop entry
// (the launcher file menus, file managers and xdg-open read) and the app icon in the icon
// theme's sizes, both made from the app bundle's Info.plist.
//
// What a caller may rely on:
// - The entry's MimeType lists the MIME types of the document types' content types
//   ("LSItemContentTypes" of "CFBundleDocumentTypes", through one table of the types the
//   desktop knows them by, shared-mime-info's names and libmagic's) and an
//   "x-scheme-handler/<scheme>" for every URL scheme of "CFBundleURLTypes": the lower-case
//   form desktops use, and the scheme as written when that differs (xdg-open looks a URL's
//   scheme up as it is written). Each type once, in the order first met.
// - Exec runs the program with the files and URLs to open (%U); a path with characters the
//   format reserves is quoted and escaped as the desktop entry format asks.
// - Icons are PNG files <hicolor>/<N>x<N>/apps/<iconName>.png for every size in
//   kIconSizes, scaled from the largest variant of the bundle's primary icon.

#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace ui {

class DesktopEntry {
public:
    // The sizes desktops pick app icons from (hicolor theme folders).
    static constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

    DesktopEntry(fnd::Dictionary info, std::string executable);

    // The desktop file's id: the bundle identifier ("com.example.App" -> "com.example.App.desktop").
    std::string fileName() const;
    // The icon's name in the theme: the bundle identifier.
    std::string iconName() const;
    std::vector<std::string> mimeTypes() const;
    // The whole file.
    std::string text() const;

    // Writes the icon at every size into the theme folder `hicolorDir`, scaled from the
    // primary icon found in `bundleDir`.
    fnd::Status writeIcons(const std::string& bundleDir, const std::string& hicolorDir) const;

    // The MIME types a content type (a uniform type identifier) stands for; none when the
    // table does not know it.
    static std::vector<std::string> mimeTypesForContentType(std::string_view contentType);
    // `path` as an Exec argument: as it is when it needs nothing, else in double quotes with
    // ", `, $ and \ escaped.
    static std::string quotedExecArgument(const std::string& path);

private:
    fnd::Dictionary info_;
    std::string executable_;
};

}  // namespace ui
