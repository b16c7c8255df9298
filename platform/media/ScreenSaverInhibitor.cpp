/*
 * Keeps the screen awake either through the session bus screen-saver service or through a fallback
 * callback. wanted_ holds the caller's wish, and reconcile compares it with what is held (cookie_
 * or fallbackOn_), issuing at most one Inhibit at a time under asking_. Each answer lands in
 * inhibited or fallBack, which call reconcile again, so a wish that changed in the meantime is
 * then applied. mode_ starts Unknown, becomes Service on the first cookie or Fallback on the first
 * failure, and once Fallback it stays Fallback. releaseNow is the blocking path used at
 * termination.
 */
#include "platform/media/ScreenSaverInhibitor.h"

#include <gio/gio.h>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/media/SessionBusConnection.h"
#include "platform/ui/Application.h"

namespace media {

namespace {

// How long the quit waits for the service to take its cookie back.
constexpr int kScreenSaverInhibitorQuitTimeoutMs = 500;

}  // namespace

ScreenSaverInhibitor& ScreenSaverInhibitor::shared() {
    // Uses the display name when there is one, and drives the application's keep-screen-on switch
    // as the fallback; since the inhibitor is never deleted, the raw pointer held by the
    // will-terminate observer stays valid.
    static ScreenSaverInhibitor* inhibitor = [] {
        Options options;
        std::string name = fnd::Bundle::main().objectForInfoDictionaryKey("CFBundleDisplayName").stringValue();
        if (!name.empty()) options.applicationName = name;
        options.fallback = [](bool keepOn) { ui::Application::shared().setDisplayKeepsScreenOn(keepOn); };
        auto* made = new ScreenSaverInhibitor(std::move(options));
        fnd::NotificationCenter::defaultCenter().addObserver(ui::kApplicationWillTerminateNotification, nullptr,
                                                             [made](const fnd::Notification&) { made->releaseNow(); });
        return made;
    }();
    return *inhibitor;
}

// No bus connection is made until the first Inhibit is needed.
ScreenSaverInhibitor::ScreenSaverInhibitor(Options options) : options_(std::move(options)) {}

// The connection goes first: once it is gone no answer reaches this object.
ScreenSaverInhibitor::~ScreenSaverInhibitor() {
    bus_.reset();
}

void ScreenSaverInhibitor::setKeepScreenOn(bool on) {
    // Every call reconciles, even with an unchanged value, and reconcile does nothing when what is
    // held already matches the wish.
    wanted_ = on;
    reconcile();
}

void ScreenSaverInhibitor::reconcile() {
    if (mode_ == Mode::Fallback) {
        // In fallback mode the callback runs only on a change, so true followed by true gives one
        // fallback(true).
        if (fallbackOn_ != wanted_) {
            fallbackOn_ = wanted_;
            if (options_.fallback) options_.fallback(wanted_);
        }
        return;
    }
    // While an Inhibit or its connect is in flight, changes only update wanted_, and the reply
    // path's reconcile acts on the latest value.
    if (asking_) return;  // the answer looks again
    if (wanted_ && !cookie_) {
        asking_ = true;
        // The connection is made lazily and reused by later requests and by releaseNow.
        if (!bus_) bus_ = std::make_unique<SessionBusConnection>(options_.address);
        bus_->whenConnected([this](GDBusConnection* connection) {
            if (!connection) {
                asking_ = false;
                fallBack("no session bus");
                return;
            }
            // Switched off while connecting: no Inhibit is sent, and asking_ is cleared so a later
            // setKeepScreenOn(true) can ask again.
            if (!wanted_) {  // switched off while connecting
                asking_ = false;
                return;
            }
            bus_->call(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "Inhibit",
                       g_variant_new("(ss)", options_.applicationName.c_str(), options_.reason.c_str()),
                       G_VARIANT_TYPE("(u)"), [this](GVariant* reply, const GError* error) {
                           // asking_ is cleared before inhibited runs, so its reconcile is free to
                           // give the cookie back or ask again.
                           asking_ = false;
                           if (reply) {
                               guint32 cookie = 0;
                               g_variant_get(reply, "(u)", &cookie);
                               inhibited(cookie, {});
                           } else {
                               inhibited(std::nullopt, error ? error->message : "no answer");
                           }
                       });
        });
        return;
    }
    if (!wanted_ && cookie_) {
        const uint32_t cookie = *cookie_;
        // The cookie is cleared before UnInhibit goes out, so switching back on at once sends a
        // fresh Inhibit; the UnInhibit answer is only logged.
        cookie_.reset();
        bus_->call(kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "UnInhibit",
                   g_variant_new("(u)", cookie), nullptr, [](GVariant*, const GError* error) {
                       if (error)
                           fnd::logf(fnd::LogLevel::Info, "media: the screen saver did not take back an inhibition: %s",
                                     error->message);
                   });
    }
}

void ScreenSaverInhibitor::inhibited(std::optional<uint32_t> cookie, const std::string& failure) {
    // With no cookie, the failure text becomes the fallback reason.
    if (!cookie) return fallBack(failure);
    mode_ = Mode::Service;
    cookie_ = cookie;
    reconcile();  // switched off meanwhile: given back at once
}

void ScreenSaverInhibitor::fallBack(const std::string& why) {
    fnd::logf(fnd::LogLevel::Info, "media: no screen-saver service keeps the screen on (%s); the display does",
              why.c_str());
    // The mode changes for good, and reconcile then applies the current wish through the callback:
    // if wanted_ is true, fallback(true) runs.
    mode_ = Mode::Fallback;
    reconcile();
}

void ScreenSaverInhibitor::releaseNow() {
    // Clearing the wish first means that an Inhibit reply arriving later gives its cookie back at
    // once, through inhibited and reconcile.
    wanted_ = false;
    // The blocking call is made only when a cookie is held over a live connection, and waits at
    // most 500 ms.
    if (cookie_ && bus_ && bus_->connection()) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_->connection(), kScreenSaverService, kScreenSaverPath, kScreenSaverInterface, "UnInhibit",
            g_variant_new("(u)", *cookie_), nullptr, G_DBUS_CALL_FLAGS_NONE, kScreenSaverInhibitorQuitTimeoutMs,
            nullptr, &error);
        if (reply) g_variant_unref(reply);
        if (error) {
            fnd::logf(fnd::LogLevel::Info, "media: the screen saver did not take back an inhibition: %s",
                      error->message);
            g_error_free(error);
        }
    }
    // The cookie is dropped even when the UnInhibit call failed or could not be made.
    cookie_.reset();
    // The fallback is let go only if it is holding the screen on.
    if (fallbackOn_) {
        fallbackOn_ = false;
        if (options_.fallback) options_.fallback(false);
    }
}

}  // namespace media
