/*
 * Turns a desktop key press into a player action through a fixed table. The lookup takes the first
 * entry that matches the key, the Control flag and, for unnamed keys, the character, and it
 * refuses any Alt press. keyPressed handles play/pause and quit through the application before it
 * touches the player, so they work even with no controller. Help and its Escape need the weakly
 * held controller with its view loaded, and the screen's other actions also need it front-most. A
 * false return leaves the key to the caller.
 */
#include "app/PlayerShortcuts.h"

#include <array>
#include <string_view>

#include "app/player/HelpPage.h"
#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Event.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

namespace {

// PlayPause, Quit, Help and CloseHelp are dealt with before keyPressed checks whether the player
// is in front; every other action goes through its switch.
enum class PlayerShortcutsAction {
    PlayPause, Rewind, FastForward, SpeedDown, SpeedUp, PitchDown, PitchUp, LoopIn, LoopOut, Loop, Mark,
    Import, Export, Settings, Help, CloseHelp, Quit
};

// Where the action may run: over anything shown, or only while the player is in front.
enum class PlayerShortcutsScope { Anywhere, PlayerInFront };

struct PlayerShortcutsEntry {
    ui::Key key;
    std::string_view text;  // the key's character, for keys the toolkit does not name
    // Must equal the event's Control flag exactly: Ctrl+O matches Import, while a plain O matches
    // no entry.
    bool control;
    PlayerShortcutsAction action;
    PlayerShortcutsScope scope;
};

// Lookup takes the first match, so order decides between duplicates; = and + both speed up, Ctrl+Q
// and Ctrl+W both quit, and the 21 equals the entries listed.
constexpr std::array<PlayerShortcutsEntry, 21> kPlayerShortcuts = {{
    {ui::Key::Space, "", false, PlayerShortcutsAction::PlayPause, PlayerShortcutsScope::Anywhere},
    {ui::Key::F1, "", false, PlayerShortcutsAction::Help, PlayerShortcutsScope::Anywhere},
    {ui::Key::Escape, "", false, PlayerShortcutsAction::CloseHelp, PlayerShortcutsScope::Anywhere},
    {ui::Key::Other, "q", true, PlayerShortcutsAction::Quit, PlayerShortcutsScope::Anywhere},
    {ui::Key::Other, "w", true, PlayerShortcutsAction::Quit, PlayerShortcutsScope::Anywhere},
    {ui::Key::Left, "", false, PlayerShortcutsAction::Rewind, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Right, "", false, PlayerShortcutsAction::FastForward, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "-", false, PlayerShortcutsAction::SpeedDown, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "=", false, PlayerShortcutsAction::SpeedUp, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "+", false, PlayerShortcutsAction::SpeedUp, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "[", false, PlayerShortcutsAction::PitchDown, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "]", false, PlayerShortcutsAction::PitchUp, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "a", false, PlayerShortcutsAction::LoopIn, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "b", false, PlayerShortcutsAction::LoopOut, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "l", false, PlayerShortcutsAction::Loop, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "m", false, PlayerShortcutsAction::Mark, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "o", true, PlayerShortcutsAction::Import, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "e", true, PlayerShortcutsAction::Export, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, ",", true, PlayerShortcutsAction::Settings, PlayerShortcutsScope::PlayerInFront},
    // Shift only changes the character: Shift+A is A.
    {ui::Key::Other, "A", false, PlayerShortcutsAction::LoopIn, PlayerShortcutsScope::PlayerInFront},
    {ui::Key::Other, "B", false, PlayerShortcutsAction::LoopOut, PlayerShortcutsScope::PlayerInFront},
}};

const PlayerShortcutsEntry* playerShortcutsFind(const ui::KeyEvent& key) {
    if (key.alt) return nullptr;
    for (const PlayerShortcutsEntry& e : kPlayerShortcuts) {
        if (e.key != key.key || e.control != key.control) continue;
        // Only Key::Other compares the character, exactly and case included, hence the separate a
        // and A entries; named keys such as Space ignore whatever text the event carries. Example:
        // Ctrl with text "o" passes the key and Control test at the Import entry and matches
        // there.
        if (e.key == ui::Key::Other && e.text != key.text) continue;
        return &e;
    }
    return nullptr;
}

}  // namespace

bool PlayerShortcuts::keyPressed(const ui::KeyEvent& key) {
    using A = PlayerShortcutsAction;
    const PlayerShortcutsEntry* entry = playerShortcutsFind(key);
    if (!entry) return false;
    ui::Application& app = ui::Application::shared();
    if (entry->action == A::PlayPause) {
        // Sent as the remote control's own toggle, so it needs no controller and works over
        // anything shown.
        app.sendRemoteControl(ui::RemoteControlCommand::TogglePlayPause);
        return true;
    }
    if (entry->action == A::Quit) {
        app.terminate();
        return true;
    }
    std::shared_ptr<LarkspanViewController> vc = player_.lock();
    // Held weakly: once the controller is gone or its view is unloaded, the key is left to the
    // caller.
    if (!vc || !vc->isViewLoaded()) return false;
    if (entry->action == A::CloseHelp) {
        // Only the help: any other Escape is the toolkit's (it cancels what is presented).
        if (!HelpPage::view() || HelpPage::view()->superview() != &vc->screen()) return false;
        vc->onHelp();
        return true;
    }
    if (entry->action == A::Help) {
        vc->onHelp();
        return true;
    }
    // A pointer compare with the top view controller: any sheet, alert or menu presented over the
    // player makes this false, which holds back the screen keys.
    const bool inFront = ui::ViewController::topViewController() == vc.get();
    if (entry->scope == PlayerShortcutsScope::PlayerInFront && !inFront) return false;
    PlayerScreenView& screen = vc->screen();
    switch (entry->action) {
        case A::Rewind: vc->onRewindTap(); break;
        case A::FastForward: vc->onFastFwdTap(); break;
        case A::SpeedDown: vc->onSpeedDown(); break;
        case A::SpeedUp: vc->onSpeedUp(); break;
        case A::PitchDown: vc->onPitchDown(); break;
        case A::PitchUp: vc->onPitchUp(); break;
        case A::LoopIn: vc->onLoopATap(); break;
        case A::LoopOut: vc->onLoopBTap(); break;
        case A::Loop: vc->onLoopTap(); break;
        case A::Mark: vc->onMark(); break;
        case A::Import: vc->onChooseSong(); break;
        case A::Export:
            // As the button: only while there is something to export.
            if (!screen.exportButton->isEnabled()) return false;
            vc->onExport(nullptr);
            break;
        case A::Settings: vc->onShowSettings(nullptr); break;
        // No action in the table lands here, as the four not listed return earlier; a new action
        // without a case would leave the key unconsumed.
        default: return false;
    }
    return true;
}
