#pragma once
// media::ScreenSaverInhibitor — keeps the screen on the desktop's way: through the
// session's screen-saver service (org.freedesktop.ScreenSaver Inhibit/UnInhibit), and where
// no such service answers, through a fallback (the display's own screen-saver switch).
//
// What a caller may rely on:
// - setKeepScreenOn(true) asks the service once for an inhibition and keeps its cookie;
//   setKeepScreenOn(false) gives that cookie back. Switching on and off before the service
//   answered ends with nothing held (the cookie that comes is given back at once).
// - When there is no session bus, or the service's Inhibit fails (no service, or one that
//   refuses), `fallback(true)` keeps the screen on instead, and `fallback(false)` lets it
//   go; the inhibitor then stays with the fallback for its life. The fallback is never
//   used while the service holds an inhibition for us.
// - releaseNow() (run on the application's will-terminate) gives a held cookie back before
//   returning, waiting at most half a second for the service, and lets a fallback go.
// - Every answer is handled on the main run loop. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace media {

class SessionBusConnection;

inline constexpr const char* kScreenSaverService = "org.freedesktop.ScreenSaver";
inline constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
inline constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";

class ScreenSaverInhibitor {
  public:
    struct Options {
        // Bus address; empty: the running session bus.
        std::string address;
        // Who asks, and why, as the desktop may show it.
        std::string applicationName = "Larkspan";
        std::string reason = "Keep Screen On";
        // Keeps the screen on (true) or lets it go (false) without the service.
        std::function<void(bool keepOn)> fallback;
    };

    // The process's inhibitor (never destroyed), over the running session bus with the
    // display's screen-saver switch as fallback; releases on the application's
    // will-terminate.
    static ScreenSaverInhibitor& shared();

    explicit ScreenSaverInhibitor(Options options);
    ~ScreenSaverInhibitor();
    ScreenSaverInhibitor(const ScreenSaverInhibitor&) = delete;
    ScreenSaverInhibitor& operator=(const ScreenSaverInhibitor&) = delete;

    void setKeepScreenOn(bool on);
    bool keepsScreenOn() const { return wanted_; }
    // The service's cookie while it holds an inhibition for us.
    std::optional<uint32_t> cookie() const { return cookie_; }
    // Whether the fallback is what keeps the screen on from now on.
    bool usesFallback() const { return mode_ == Mode::Fallback; }
    void releaseNow();

  private:
    enum class Mode { Unknown, Service, Fallback };
    void reconcile();
    void inhibited(std::optional<uint32_t> cookie, const std::string& failure);
    void fallBack(const std::string& why);

    Options options_;
    std::unique_ptr<SessionBusConnection> bus_;
    Mode mode_ = Mode::Unknown;
    bool wanted_ = false;
    bool asking_ = false;          // an Inhibit (or the connect before it) is in flight
    bool fallbackOn_ = false;
    std::optional<uint32_t> cookie_;
};

}  // namespace media
