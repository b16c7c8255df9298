#include "app/LarkspanAppDelegate.h"

#include <cstdio>
#include <optional>

#include "app/PlayerShortcuts.h"
#include "app/player/LarkspanViewController.h"
#include "pavirel/controller/PVPeerActivation.h"
#include "app/player/PlayerScreenView.h"
#include "platform/ui/DisplayHost.h"
#include "platform/audio/AudioFileError.h"
#include "platform/audio/AudioFileMetadata.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/LaunchTrace.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationMain.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/Screen.h"
#include "platform/ui/URLLauncher.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "ruzoduve/core/VIROzo.h"

namespace {

// The platform's numbers for remote-control event subtypes.
int64_t subtypeOf(ui::RemoteControlCommand command) {
    switch (command) {
        case ui::RemoteControlCommand::Play: return 100;
        case ui::RemoteControlCommand::Pause: return 101;
        case ui::RemoteControlCommand::Stop: return 102;
        case ui::RemoteControlCommand::TogglePlayPause: return 103;
        case ui::RemoteControlCommand::NextTrack: return 104;
        case ui::RemoteControlCommand::PreviousTrack: return 105;
        case ui::RemoteControlCommand::BeginSeekingBackward: return 106;
        case ui::RemoteControlCommand::EndSeekingBackward: return 107;
        case ui::RemoteControlCommand::BeginSeekingForward: return 108;
        case ui::RemoteControlCommand::EndSeekingForward: return 109;
        case ui::RemoteControlCommand::None: break;
    }
    return 0;
}

}  // namespace

void LarkspanAppDelegate::registerRuntimeClass() {
    namespace sel = ui::selectors;
    if (rt::classExists("LarkspanAppDelegate")) return;
    if (!rt::registerClass({"LarkspanAppDelegate", "", {sel::kApplicationDelegateProtocol}, sizeof(LarkspanAppDelegate)}))
        return;
    rt::Class* cls = rt::classNamed("LarkspanAppDelegate");
    rt::addMethod(cls, sel::kOpenURLSourceApplication,
                  rt::makeImp<sel::OpenURLSourceApplication>(
                      [](fnd::Object& self, fnd::Object& app, const std::string& url, const std::string& source,
                         const fnd::Value&) {
                          auto* delegate = dynamic_cast<LarkspanAppDelegate*>(&self);
                          auto* application = dynamic_cast<ui::Application*>(&app);
                          if (!delegate || !application) return false;
                          return delegate->openURL(*application, url, fnd::Dictionary{{ui::kOpenURLSourceKey, source}});
                      }));
    rt::addMethod(cls, sel::kDescription, rt::makeImp<sel::Description>([](fnd::Object& self) {
                      char text[64];
                      std::snprintf(text, sizeof text, "<LarkspanAppDelegate: %p>", static_cast<void*>(&self));
                      return std::string(text);
                  }));
}

std::string LarkspanAppDelegate::description() const {
    char text[64];
    std::snprintf(text, sizeof text, "<LarkspanAppDelegate: %p>", static_cast<const void*>(this));
    return text;
}

bool LarkspanAppDelegate::didFinishLaunching(ui::Application& app, const fnd::Dictionary& launchOptions) {
    fnd::log(fnd::LogLevel::Notice, "LarkspanAppDelegate.didFinishLaunchingWithOptions");
    // A song named at launch is read through FFmpeg as soon as the main queue takes the URL:
    // its libraries load on a worker meanwhile, while the window and the player screen come
    // up (the reader's first call waits for whatever is left of that). The worker then opens
    // the song's file once, so FFmpeg's first-use costs for its container and codec (probing
    // code, the decoder's tables, the file's pages) are paid there too, not on the main queue.
    if (const fnd::Value* url = launchOptions.find(kLaunchOptionsURLKey);
        url && !PVURLHasPavirelScheme(url->stringValue())) {
        std::optional<fnd::URL> song = fnd::URL::parseLenient(url->stringValue());
        if (song && !song->isFileURL()) song.reset();
        dispatch::Queue::global(dispatch::Priority::High).async([song] {
            audio::prepareFFmpeg();
            fnd::LaunchTrace::mark("ffmpeg-loaded");
            if (song) (void)audio::AudioFileMetadata::open(*song);
        });
    }
    // The desktop window may be resized down to the smallest screen the player lays out.
    ui::DisplayHost::setMinimumScreenSize(PlayerScreenView::kMinimumSize);
    window_ = std::make_shared<ui::Window>(ui::Screen::main().bounds());
    viewController_ = std::make_shared<LarkspanViewController>();
    viewController_->reloadLastSongOnLaunch(!launchOptions.contains(kLaunchOptionsURLKey));

    // The player screen becomes the window's content (this loads its view).
    ui::ViewController::setRootViewController(*window_, viewController_);
    window_->makeKeyAndVisible();
    fnd::LaunchTrace::mark("player-screen-loaded");

    // The settings page the access popups point to is the player's own.
    ui::URLLauncher::registerScheme(kSettingsScheme, [](const std::string&) {
        auto self = std::dynamic_pointer_cast<LarkspanAppDelegate>(ui::Application::shared().delegate());
        if (!self || !self->viewController()) return false;
        self->viewController()->openSettingsPage();
        return true;
    });
    app.beginReceivingRemoteControlEvents();
    // Last: the SDKs come up once the window and the player screen are.
    VIROzo::configure();
    fnd::LaunchTrace::mark("sdks-configured");
    return true;
}

void LarkspanAppDelegate::remoteControlReceived(const ui::Event& event) {
    if (event.type() != ui::Event::Type::RemoteControl) return;
    fnd::Dictionary info;
    info.set(kEventSubtypeKey, subtypeOf(event.remoteControlCommand()));
    fnd::NotificationCenter::defaultCenter().post(kRemoteControlReceivedNotification, shared_from_this(),
                                                  std::move(info));
}

bool LarkspanAppDelegate::keyPressed(const ui::KeyEvent& key) {
    if (PlayerShortcuts(viewController_).keyPressed(key)) return true;
    return ui::ApplicationDelegate::keyPressed(key);
}

bool LarkspanAppDelegate::openURL(ui::Application&, const std::string& url, const fnd::Dictionary&) {
    fnd::log(fnd::LogLevel::Notice, "LarkspanAppDelegate.openURL");
    if (!viewController_) return true;
    // The bus's own URL: the bus controller joins the hub's session from the launch options;
    // there is no song in it to open.
    if (PVURLHasPavirelScheme(url)) return true;
    std::shared_ptr<LarkspanViewController> vc = viewController_;
    dispatch::Queue::main().async([vc, url] {
        std::optional<fnd::URL> parsed = fnd::URL::parseLenient(url);
        if (parsed && (parsed->scheme() == kPasteSchemeLite || parsed->scheme() == kPasteScheme)) {
            fnd::Result<fnd::Data> data = ui::Pasteboard::general().data(kPasteboardType);
            fnd::Dictionary metadata;
            // A later item of the same name wins; a bare name without a value carries
            // nothing to use and is left out.
            for (const fnd::URLQueryItem& item : parsed->queryItems())
                if (item.value) metadata.set(item.name, *item.value);
            if (!data.ok())
                fnd::logf(fnd::LogLevel::Notice, "LarkspanAppDelegate.openURL: %s",
                          data.error().localizedDescription().c_str());
            vc->loadSongFromData(data.ok() ? std::move(*data) : fnd::Data{}, std::move(metadata));
            return;
        }
        vc->loadExternalSong(parsed, true, std::nullopt, true);
    });
    return true;
}
