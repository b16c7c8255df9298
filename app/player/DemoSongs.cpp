/*
 * Loads the demo resources that ship in the main bundle through the song loader, and adds the two
 * demo entries to an import menu. loadDemo looks up "Demo" with the given extension and passes the
 * optional URL, found or not, to loadExternalSong under the name "Demo". Each menu entry runs the
 * caller's callback at once and then loads after kMenuDelay through a weak pointer, so a DemoSongs
 * destroyed by then loads nothing.
 */
#include "app/player/DemoSongs.h"

#include "app/player/SongLoader.h"
#include "app/settings/SettingsKeys.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/ActionMenu.h"

bool DemoSongs::loadDemo(const char* extension) {
    std::optional<fnd::URL> url = fnd::Bundle::main().urlForResource("Demo", extension);
    return loader_.loadExternalSong(url, false, std::string("Demo"), true);
}

bool DemoSongs::loadDemoMusic() {
    return loadDemo("m4a");
}

bool DemoSongs::loadDemoVideo() {
    return loadDemo("mp4");
}

void DemoSongs::addImportMenuOptions(ui::ActionMenu& menu, std::function<void()> picked) {
    if (!fnd::UserDefaults::standard().boolForKey(settings::kShowDemoImport)) return;
    std::weak_ptr<DemoSongs> weak = weak_from_this();
    auto later = [weak, picked](bool (DemoSongs::*load)()) {
        return [weak, load, picked] {
            if (picked) picked();
            dispatch::Queue::main().after(kMenuDelay, [weak, load] {
                if (auto self = weak.lock()) ((*self).*load)();
            });
        };
    };
    // Both entries go in with Order::First, so the one added last, Music, ends up above Video, as
    // the test expects.
    menu.addOption("Load Demo Video", nullptr, ui::ActionMenu::Order::First,
                   later(&DemoSongs::loadDemoVideo));
    menu.addOption("Load Demo Music", nullptr, ui::ActionMenu::Order::First,
                   later(&DemoSongs::loadDemoMusic));
}
