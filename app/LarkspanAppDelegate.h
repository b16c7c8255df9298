#pragma once
// LarkspanAppDelegate — builds the one window with the player screen as its content,
// passes remote-control events on to the player screen as the "remoteControlReceived"
// notification (subtype under "eventSubtype"), and routes URLs that other apps open into
// the app to the player's song loading.

#include <memory>
#include <string>

#include "platform/ui/ApplicationDelegate.h"

namespace ui {
class Window;
}
class LarkspanViewController;

// In the runtime it is the class "LarkspanAppDelegate", adopting the application-delegate
// protocol, with "application:openURL:sourceApplication:annotation:" (openURL below) and
// "description" ("<LarkspanAppDelegate: 0x…>"), so SDKs can put interceptors in front of it.
class LarkspanAppDelegate : public ui::ApplicationDelegate {
public:
    LarkspanAppDelegate() { registerRuntimeClass(); }
    static void registerRuntimeClass();
    std::string description() const;

    // The schemes of the paste protocol (compared exactly) and the pasteboard type of the
    // pasted audio.
    static constexpr const char* kPasteScheme = "Larkspan-1.0.soundpaste";
    static constexpr const char* kPasteSchemeLite = "LarkspanLite-1.0.soundpaste";
    static constexpr const char* kPasteboardType = "com.larkspan.soundpaste";
    // The launch option that carries a URL the app was launched to open.
    static constexpr const char* kLaunchOptionsURLKey = "url";
    // The scheme of the settings URL the access popups open: the player's settings page.
    static constexpr const char* kSettingsScheme = "app-settings";

    bool didFinishLaunching(ui::Application& app, const fnd::Dictionary& launchOptions) override;
    void remoteControlReceived(const ui::Event& event) override;
    // The player's keys (PlayerShortcuts): the space bar toggles play and pause as the
    // remote control's toggle does, and every control of the screen has its key.
    bool keyPressed(const ui::KeyEvent& key) override;
    // Logs, and when the player screen exists hands the URL to it on the main queue: a
    // paste URL loads the pasteboard's audio with the URL's query items as its title and
    // artist; any other URL is a file to import. Always true.
    bool openURL(ui::Application& app, const std::string& url, const fnd::Dictionary& options) override;

    const std::shared_ptr<ui::Window>& window() const { return window_; }
    void setWindow(std::shared_ptr<ui::Window> w) { window_ = std::move(w); }
    const std::shared_ptr<LarkspanViewController>& viewController() const { return viewController_; }
    void setViewController(std::shared_ptr<LarkspanViewController> vc) { viewController_ = std::move(vc); }

private:
    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<LarkspanViewController> viewController_;
};
