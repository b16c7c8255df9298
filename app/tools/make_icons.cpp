// larkspan-icons: renders the app's control images into a directory (default: the source
// tree's resources/images) at 1x and 2x.
//
//   larkspan-icons [output-directory]

#include <cstdio>
#include <string>

#include "app/views/IconArt.h"
#include "platform/foundation/FileManager.h"

// Without an argument, the images go to the source tree's resources/images, under the path that
// the LK_SOURCE_DIR macro gives.
int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : std::string(LK_SOURCE_DIR) + "/resources/images";
    if (auto st = fnd::FileManager::defaultManager().createDirectory(dir); !st.ok()) {
        std::fprintf(stderr, "larkspan-icons: %s\n", st.error().localizedDescription().c_str());
        return 1;
    }
    // A failed image is reported and counted but does not stop the loop, so every other image is
    // still written; any failure makes the exit status 1.
    int failures = 0;
    for (const icons::Icon& icon : icons::all()) {
        for (int scale : {1, 2}) {
            std::string path = dir + "/" + icons::fileName(icon, scale);
            if (auto st = icons::render(icon, scale)->writePNG(path); !st.ok()) {
                std::fprintf(stderr, "larkspan-icons: %s: %s\n", path.c_str(),
                             st.error().localizedDescription().c_str());
                ++failures;
            }
        }
    }
    // The count is of icons, not files: each icon is written twice, at scale 1 and 2, and failed
    // ones are still counted.
    std::printf("larkspan-icons: %zu images at 1x and 2x in %s\n", icons::all().size(), dir.c_str());
    return failures ? 1 : 0;
}
