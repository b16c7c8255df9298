#pragma once
// DemoSongs — the demo song and the demo video that ship with the app ("Demo.m4a" and
// "Demo.mp4" among its resources), loaded in place like any opened file (no move into the
// import directory), with failure reasons shown. A missing resource is refused by the
// file loader with its log line, nothing else happens.
//
// The import menu offers them while the "showDemoImport" setting is on (a fresh install):
// addImportMenuOptions() puts "Load Demo Video" and then "Load Demo Music" at the top of
// the menu; picking one loads it a tenth of a second later, once the menu has gone.
//
// Main thread only.

#include <functional>
#include <memory>

namespace ui {
class ActionMenu;
}
class SongLoader;

class DemoSongs : public std::enable_shared_from_this<DemoSongs> {
  public:
    static constexpr double kMenuDelay = 0.1;

    explicit DemoSongs(SongLoader& loader) : loader_(loader) {}

    bool loadDemoMusic();
    bool loadDemoVideo();
    // `picked` (optional) runs as soon as either entry is picked.
    void addImportMenuOptions(ui::ActionMenu& menu, std::function<void()> picked = {});

  private:
    bool loadDemo(const char* extension);
    SongLoader& loader_;
};
