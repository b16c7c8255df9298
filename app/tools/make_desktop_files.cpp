// larkspan-desktop-files: writes the desktop entry and the app icons for an installed
// Larkspan (the install step runs it), from the bundle's Info.plist.
//
//   larkspan-desktop-files BUNDLE-DIR INSTALLED-PROGRAM SHARE-DIR
//
// BUNDLE-DIR holds Info.plist and the icon images; INSTALLED-PROGRAM is the path the
// entry's Exec runs; the entry goes to SHARE-DIR/applications/ and the icons to
// SHARE-DIR/icons/hicolor/.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/ui/DesktopEntry.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: larkspan-desktop-files BUNDLE-DIR INSTALLED-PROGRAM SHARE-DIR\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string bundleDir = argv[1], program = argv[2], share = argv[3];
    fnd::Bundle bundle(bundleDir);
    if (bundle.infoDictionary().empty()) {
        std::fprintf(stderr, "larkspan-desktop-files: no Info.plist in %s\n", bundleDir.c_str());
        return 1;
    }
    ui::DesktopEntry entry(bundle.infoDictionary(), program);
    const fs::path applications = fs::path(share) / "applications";
    std::error_code ec;
    fs::create_directories(applications, ec);
    const fs::path file = applications / entry.fileName();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << entry.text();
        if (!out.flush()) {
            std::fprintf(stderr, "larkspan-desktop-files: cannot write %s\n", file.c_str());
            return 1;
        }
    }
    if (auto st = entry.writeIcons(bundleDir, (fs::path(share) / "icons" / "hicolor").string()); !st.ok()) {
        std::fprintf(stderr, "larkspan-desktop-files: %s\n", st.error().localizedDescription().c_str());
        return 1;
    }
    std::printf("%s\n", file.c_str());
    return 0;
}
