#include "platform/media/MprisService.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/media/GLibContextSource.h"
#include "platform/media/NowPlayingInfoCenter.h"
#include "platform/media/OutputGain.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/ui/Application.h"

namespace media {

namespace {

constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";
constexpr const char* kBusNamePrefix = "org.mpris.MediaPlayer2.";
constexpr const char* kTrackPathPrefix = "/org/larkspan/track/";

// A record whose position is further than this from where the previous one had run to
// was a jump (the display moves its position bar at once).
constexpr double kSeekTolerance = 0.2;
// No song is a day long: an offset beyond that is a wrong argument, not a seek.
constexpr double kLongestSeek = 86400.0;

constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="readwrite"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>
)XML";

// Properties signalled with PropertiesChanged (Position is read, never signalled).
constexpr const char* kSignalledPlayerProperties[] = {
    "PlaybackStatus", "Rate",          "Metadata", "Volume",   "MinimumRate", "MaximumRate",
    "CanGoNext",      "CanGoPrevious", "CanPlay",  "CanPause", "CanSeek",
};

std::atomic<bool> gLoggedUnseen{false};

// The desktop cannot see the player: said once per process, whatever the reason.
void logUnseen(const std::string& why) {
    if (gLoggedUnseen.exchange(true)) return;
    fnd::logf(fnd::LogLevel::Notice, "media: the desktop's media controls cannot see the player (%s)",
              why.c_str());
}

// Text for the bus: tags from files are not always valid UTF-8.
GVariant* utf8String(const std::string& s) {
    gchar* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
    GVariant* v = g_variant_new_string(valid);
    g_free(valid);
    return v;
}

// Seconds to the bus's microseconds, held within what 64 bits can say.
int64_t microseconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    return int64_t(std::llround(std::clamp(seconds, -9.2e12, 9.2e12) * 1e6));
}

GVariant* owned(GVariant* v) {
    return v ? g_variant_ref_sink(v) : nullptr;
}

ui::RemoteControlCommand remoteControlFor(RemoteCommandKind kind) {
    switch (kind) {
        case RemoteCommandKind::Play:
            return ui::RemoteControlCommand::Play;
        case RemoteCommandKind::Pause:
            return ui::RemoteControlCommand::Pause;
        case RemoteCommandKind::Stop:
            return ui::RemoteControlCommand::Stop;
        case RemoteCommandKind::TogglePlayPause:
            return ui::RemoteControlCommand::TogglePlayPause;
        case RemoteCommandKind::NextTrack:
            return ui::RemoteControlCommand::NextTrack;
        case RemoteCommandKind::PreviousTrack:
            return ui::RemoteControlCommand::PreviousTrack;
        default:
            return ui::RemoteControlCommand::None;
    }
}

const char* statusName(RemoteCommandStatus s) {
    switch (s) {
        case RemoteCommandStatus::Success:
            return "success";
        case RemoteCommandStatus::NoSuchContent:
            return "no such content";
        case RemoteCommandStatus::NoActionableNowPlayingItem:
            return "nothing playing to act on";
        case RemoteCommandStatus::DeviceNotFound:
            return "device not found";
        case RemoteCommandStatus::CommandFailed:
            return "command failed";
    }
    return "unknown status";
}

MprisService::Reply errorReply(const char* name, std::string message) {
    MprisService::Reply r;
    r.errorName = name;
    r.errorMessage = std::move(message);
    return r;
}

MprisService::Reply okReply(GVariant* value = nullptr) {
    MprisService::Reply r;
    r.value = owned(value);
    return r;
}

bool sameTrack(const NowPlayingInfo& a, const NowPlayingInfo& b) {
    return a.title == b.title && a.artist == b.artist && a.albumTitle == b.albumTitle;
}

double predictedElapsed(const NowPlayingInfo& info, double setAt, double now) {
    double t = info.elapsedPlaybackTime.value_or(0) + info.playbackRate.value_or(0) * (now - setAt);
    t = std::max(t, 0.0);
    if (info.playbackDuration && *info.playbackDuration > 0) t = std::min(t, *info.playbackDuration);
    return t;
}

}  // namespace

// ------------------------------------------------------------------------------ Reply

MprisService::Reply::Reply(Reply&& other) noexcept
    : value(std::exchange(other.value, nullptr)),
      errorName(std::move(other.errorName)),
      errorMessage(std::move(other.errorMessage)) {}

MprisService::Reply& MprisService::Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (value) g_variant_unref(value);
        value = std::exchange(other.value, nullptr);
        errorName = std::move(other.errorName);
        errorMessage = std::move(other.errorMessage);
    }
    return *this;
}

MprisService::Reply::~Reply() {
    if (value) g_variant_unref(value);
}

// ------------------------------------------------------------------------------- Impl

struct MprisService::Impl {
    MprisService& owner;
    Options options;
    bool started = false;

    GMainContext* context = nullptr;
    std::shared_ptr<GLibContextSource> source;
    GCancellable* cancellable = nullptr;
    GDBusNodeInfo* introspection = nullptr;
    GDBusConnection* connection = nullptr;
    gulong closedHandler = 0;
    guint rootRegistration = 0;
    guint playerRegistration = 0;
    std::string requestedName;
    std::string pendingName;
    std::string ownedName;
    bool triedInstanceName = false;

    std::vector<fnd::NotificationCenter::Token> observers;
    std::map<std::string, GVariant*> signalled;  // last value sent per player property

    // The record as last seen, to tell a jump from playing on, and the track it is.
    std::optional<NowPlayingInfo> lastInfo;
    double lastInfoAt = 0;
    uint64_t trackNumber = 0;
    double lastNonZeroRate = 1.0;

    // Artwork written for the desktop to read.
    ui::ImagePtr artworkImage;
    bool artworkSwept = false;
    std::string artworkPath;
    std::string artworkURL;

    explicit Impl(MprisService& o) : owner(o) {}

    // --- the centres as the bus sees them ----------------------------------------------

    bool playing() const { return lastInfo && lastInfo->playbackRate.value_or(0) != 0; }

    static bool hasRemoteControlRoute(RemoteCommandKind kind) {
        return remoteControlFor(kind) != ui::RemoteControlCommand::None &&
               ui::Application::shared().isReceivingRemoteControlEvents();
    }

    static bool available(RemoteCommandKind kind) {
        RemoteCommand& c = RemoteCommandCenter::shared().command(kind);
        if (!c.isEnabled()) return false;
        return c.hasTargets() || hasRemoteControlRoute(kind);
    }
    static bool hasTargets(RemoteCommandKind kind) {
        RemoteCommand& c = RemoteCommandCenter::shared().command(kind);
        return c.isEnabled() && c.hasTargets();
    }

    bool canSeek() const {
        if (!lastInfo) return false;
        return hasTargets(RemoteCommandKind::ChangePlaybackPosition) ||
               (hasTargets(RemoteCommandKind::SkipForward) && hasTargets(RemoteCommandKind::SkipBackward));
    }

    double currentRate() const {
        double r = lastInfo ? lastInfo->playbackRate.value_or(0) : 0;
        return r != 0 ? r : lastNonZeroRate;
    }

    std::pair<double, double> rateRange() const {
        double lo = std::min(1.0, currentRate()), hi = std::max(1.0, currentRate());
        if (hasTargets(RemoteCommandKind::ChangePlaybackRate)) {
            for (float r :
                 RemoteCommandCenter::shared().changePlaybackRateCommand().supportedPlaybackRates()) {
                lo = std::min(lo, double(r));
                hi = std::max(hi, double(r));
            }
        }
        return {lo, hi};
    }

    int64_t positionMicroseconds() const {
        if (!lastInfo) return 0;
        return microseconds(NowPlayingInfoCenter::shared().currentElapsedTime());
    }

    std::string trackPath() const {
        if (!lastInfo) return kMprisNoTrack;
        return kTrackPathPrefix + std::to_string(trackNumber);
    }

    GVariant* metadata() const {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(trackPath().c_str()));
        if (lastInfo) {
            const NowPlayingInfo& i = *lastInfo;
            if (i.playbackDuration && *i.playbackDuration > 0 && std::isfinite(*i.playbackDuration))
                g_variant_builder_add(&b, "{sv}", "mpris:length",
                                      g_variant_new_int64(microseconds(*i.playbackDuration)));
            if (i.title) g_variant_builder_add(&b, "{sv}", "xesam:title", utf8String(*i.title));
            if (i.artist) {
                GVariantBuilder artists;
                g_variant_builder_init(&artists, G_VARIANT_TYPE("as"));
                g_variant_builder_add_value(&artists, utf8String(*i.artist));
                g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_builder_end(&artists));
            }
            if (i.albumTitle) g_variant_builder_add(&b, "{sv}", "xesam:album", utf8String(*i.albumTitle));
            if (!artworkURL.empty())
                g_variant_builder_add(&b, "{sv}", "mpris:artUrl", utf8String(artworkURL));
        }
        return g_variant_builder_end(&b);
    }

    static GVariant* emptyStrings() { return g_variant_new_strv(nullptr, 0); }

    GVariant* property(std::string_view iface, std::string_view name) const {
        if (iface == kRootInterface) {
            if (name == "CanQuit" || name == "CanRaise" || name == "HasTrackList")
                return g_variant_new_boolean(false);
            if (name == "Identity") return utf8String(options.identity);
            if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return emptyStrings();
            return nullptr;
        }
        if (iface != kPlayerInterface) return nullptr;
        if (name == "PlaybackStatus")
            return g_variant_new_string(!lastInfo ? "Stopped" : playing() ? "Playing" : "Paused");
        if (name == "Rate") return g_variant_new_double(currentRate());
        if (name == "Metadata") return metadata();
        if (name == "Volume") return g_variant_new_double(double(OutputGain::value()));
        if (name == "Position") return g_variant_new_int64(positionMicroseconds());
        if (name == "MinimumRate") return g_variant_new_double(rateRange().first);
        if (name == "MaximumRate") return g_variant_new_double(rateRange().second);
        if (name == "CanGoNext") return g_variant_new_boolean(available(RemoteCommandKind::NextTrack));
        if (name == "CanGoPrevious")
            return g_variant_new_boolean(available(RemoteCommandKind::PreviousTrack));
        if (name == "CanPlay") return g_variant_new_boolean(lastInfo && available(RemoteCommandKind::Play));
        if (name == "CanPause") return g_variant_new_boolean(lastInfo && available(RemoteCommandKind::Pause));
        if (name == "CanSeek") return g_variant_new_boolean(canSeek());
        if (name == "CanControl") return g_variant_new_boolean(true);
        return nullptr;
    }

    // --- commands ----------------------------------------------------------------------

    // Delivers one command the way the app asked for it; the caller checked available().
    RemoteCommandStatus deliver(RemoteCommandEvent event) {
        RemoteCommandCenter& center = RemoteCommandCenter::shared();
        RemoteCommandStatus status;
        if (center.command(event.command).hasTargets()) {
            status = center.send(event);
        } else {
            ui::Application::shared().sendRemoteControl(remoteControlFor(event.command));
            status = RemoteCommandStatus::Success;
        }
        fnd::NotificationCenter::defaultCenter().post(
            kRemoteCommandDidPerformNotification, &owner,
            fnd::Dictionary{{"command", std::string(remoteCommandName(event.command))}});
        return status;
    }

    Reply perform(RemoteCommandEvent event, std::string_view method) {
        if (!available(event.command))
            return errorReply(kMprisErrorNotPossible, std::string(method) + " is not possible now");
        RemoteCommandStatus status = deliver(event);
        owner.refresh();
        if (status != RemoteCommandStatus::Success)
            return errorReply(kMprisErrorFailed, std::string(method) + ": " + statusName(status));
        return okReply();
    }

    Reply perform(RemoteCommandKind kind, std::string_view method) {
        RemoteCommandEvent e;
        e.command = kind;
        return perform(e, method);
    }

    // Moves the position by `seconds` through the commands the app has.
    Reply seekBy(double seconds, std::string_view method) {
        RemoteCommandEvent e;
        if (hasTargets(RemoteCommandKind::ChangePlaybackPosition)) {
            e.command = RemoteCommandKind::ChangePlaybackPosition;
            e.positionTime = std::max(0.0, NowPlayingInfoCenter::shared().currentElapsedTime() + seconds);
        } else if (seconds == 0) {
            return okReply();
        } else {
            e.command = seconds > 0 ? RemoteCommandKind::SkipForward : RemoteCommandKind::SkipBackward;
            e.interval = std::fabs(seconds);
        }
        return perform(e, method);
    }

    Reply call(std::string_view iface, std::string_view method, GVariant* params) {
        auto args = [&](const char* type) {
            return params && g_variant_is_of_type(params, G_VARIANT_TYPE(type));
        };
        if (iface == kRootInterface) {
            // Neither raising nor quitting is offered (CanRaise and CanQuit are false):
            // the calls have no effect.
            if (method == "Raise" || method == "Quit") return okReply();
            return errorReply("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
        }
        if (iface != kPlayerInterface)
            return errorReply("org.freedesktop.DBus.Error.UnknownInterface", "no such interface");

        if (method == "Next") return perform(RemoteCommandKind::NextTrack, method);
        if (method == "Previous") return perform(RemoteCommandKind::PreviousTrack, method);
        if (method == "Stop") return perform(RemoteCommandKind::Stop, method);
        if (method == "Play") {
            if (!lastInfo || !available(RemoteCommandKind::Play))
                return errorReply(kMprisErrorNotPossible, "Play is not possible now");
            if (playing()) return okReply();  // already playing: no effect
            return perform(RemoteCommandKind::Play, method);
        }
        if (method == "Pause") {
            if (!lastInfo || !available(RemoteCommandKind::Pause))
                return errorReply(kMprisErrorNotPossible, "Pause is not possible now");
            if (!playing()) return okReply();
            return perform(RemoteCommandKind::Pause, method);
        }
        if (method == "PlayPause") {
            if (!lastInfo)
                return errorReply(kMprisErrorNotPossible, "PlayPause is not possible now: nothing is loaded");
            if (hasTargets(RemoteCommandKind::TogglePlayPause))
                return perform(RemoteCommandKind::TogglePlayPause, method);
            return perform(playing() ? RemoteCommandKind::Pause : RemoteCommandKind::Play, method);
        }
        if (method == "Seek") {
            if (!args("(x)")) return errorReply(kMprisErrorInvalidArgs, "Seek takes one 64-bit offset (x)");
            gint64 offset = 0;
            g_variant_get(params, "(x)", &offset);
            double seconds = double(offset) / 1e6;
            if (std::fabs(seconds) > kLongestSeek)
                return errorReply(kMprisErrorInvalidArgs, "Seek offset out of range");
            if (!canSeek()) return errorReply(kMprisErrorNotPossible, "Seek is not possible now");
            return seekBy(seconds, method);
        }
        if (method == "SetPosition") {
            if (!args("(ox)"))
                return errorReply(kMprisErrorInvalidArgs,
                                  "SetPosition takes a track id (o) and a position (x)");
            const gchar* track = nullptr;
            gint64 position = 0;
            g_variant_get(params, "(&ox)", &track, &position);
            if (!lastInfo || trackPath() != track)
                return errorReply(kMprisErrorInvalidArgs,
                                  std::string("SetPosition: unknown track id ") + track);
            double target = double(position) / 1e6;
            double length = lastInfo->playbackDuration.value_or(0);
            if (position < 0 || (length > 0 && target > length) || target > kLongestSeek)
                return errorReply(kMprisErrorInvalidArgs, "SetPosition: position outside the track");
            if (!canSeek()) return errorReply(kMprisErrorNotPossible, "SetPosition is not possible now");
            double now = NowPlayingInfoCenter::shared().currentElapsedTime();
            if (position == 0 && !hasTargets(RemoteCommandKind::ChangePlaybackPosition))
                return seekBy(-(now + 1.0), method);  // skipping back past the start lands on it exactly
            if (hasTargets(RemoteCommandKind::ChangePlaybackPosition)) {
                RemoteCommandEvent e;
                e.command = RemoteCommandKind::ChangePlaybackPosition;
                e.positionTime = target;
                return perform(e, method);
            }
            return seekBy(target - now, method);
        }
        if (method == "OpenUri") return errorReply(kMprisErrorNotPossible, "OpenUri is not offered");
        return errorReply("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }

    Reply setProperty(std::string_view iface, std::string_view name, GVariant* value) {
        if (iface != kPlayerInterface || (name != "Rate" && name != "Volume"))
            return errorReply("org.freedesktop.DBus.Error.PropertyReadOnly",
                              "the property cannot be written");
        if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE))
            return errorReply(kMprisErrorInvalidArgs, std::string(name) + " takes a double");
        double v = g_variant_get_double(value);
        if (!std::isfinite(v))
            return errorReply(kMprisErrorInvalidArgs, std::string(name) + " must be a number");
        if (name == "Volume") {
            OutputGain::setValue(float(std::clamp(v, 0.0, 1.0)));
            return okReply();
        }
        if (v == 0) {  // a rate of 0 stands for pausing
            if (!playing()) return okReply();
            return perform(RemoteCommandKind::Pause, "Rate");
        }
        auto [lo, hi] = rateRange();
        if (v < lo || v > hi)
            return errorReply(kMprisErrorInvalidArgs, "Rate outside MinimumRate to MaximumRate");
        if (!hasTargets(RemoteCommandKind::ChangePlaybackRate)) {
            if (v == currentRate()) return okReply();
            return errorReply(kMprisErrorNotPossible, "the rate cannot be changed from outside");
        }
        RemoteCommandEvent e;
        e.command = RemoteCommandKind::ChangePlaybackRate;
        e.playbackRate = float(v);
        return perform(e, "Rate");
    }

    // --- following the centres ---------------------------------------------------------

    // Pictures left by players that ended without stopping ("artwork-<track>-<pid>.png"
    // of a process that is gone) are removed once per start.
    void sweepArtwork(const std::string& dir) {
        artworkSwept = true;
        auto names = fnd::FileManager::defaultManager().contentsOfDirectory(dir);
        if (!names.ok()) return;
        for (const std::string& name : *names) {
            unsigned long track = 0;
            long pid = 0;
            if (std::sscanf(name.c_str(), "artwork-%lu-%ld.png", &track, &pid) != 2 || pid <= 0) continue;
            if (pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
            ::unlink((dir + "/" + name).c_str());
        }
    }

    void writeArtwork() {
        ui::ImagePtr image = lastInfo && lastInfo->artwork ? lastInfo->artwork->image() : nullptr;
        if (image == artworkImage) return;
        artworkImage = image;
        if (!artworkPath.empty()) ::unlink(artworkPath.c_str());
        artworkPath.clear();
        artworkURL.clear();
        if (!image) return;
        fnd::FileManager& fm = fnd::FileManager::defaultManager();
        std::string dir = fm.cachesDirectory() + "/NowPlaying";
        if (!fm.createDirectory(dir).ok()) return;
        if (!artworkSwept) sweepArtwork(dir);
        std::string path =
            dir + "/artwork-" + std::to_string(trackNumber) + "-" + std::to_string(::getpid()) + ".png";
        std::string temp = path + ".tmp";
        if (!lastInfo->artwork->image()->writePNG(temp).ok() ||
            std::rename(temp.c_str(), path.c_str()) != 0) {
            ::unlink(temp.c_str());
            fnd::logf(fnd::LogLevel::Warning, "media: could not write the now-playing artwork to %s",
                      path.c_str());
            return;
        }
        artworkPath = path;
        artworkURL = fnd::URL::fileURL(path, false).absoluteString();
    }

    // Takes in the current record; true when it jumped.
    bool takeRecord() {
        auto [info, setAt] = NowPlayingInfoCenter::shared().nowPlayingInfoWithTime();
        if (setAt == lastInfoAt && info == lastInfo) return false;  // seen already
        bool jumped = false;
        if (info && lastInfo && sameTrack(*info, *lastInfo)) {
            if (info->elapsedPlaybackTime &&
                std::fabs(*info->elapsedPlaybackTime - predictedElapsed(*lastInfo, lastInfoAt, setAt)) >
                    kSeekTolerance)
                jumped = true;
        } else if (info) {
            ++trackNumber;
        }
        lastInfo = std::move(info);
        lastInfoAt = setAt;
        if (lastInfo && lastInfo->playbackRate && *lastInfo->playbackRate != 0 &&
            std::isfinite(*lastInfo->playbackRate))
            lastNonZeroRate = *lastInfo->playbackRate;
        writeArtwork();
        return jumped;
    }

    void signalChanges(bool jumped) {
        if (!connection || !playerRegistration) return;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        bool any = false;
        for (const char* name : kSignalledPlayerProperties) {
            GVariant* now = owned(property(kPlayerInterface, name));
            if (!now) continue;
            auto it = signalled.find(name);
            if (it != signalled.end() && g_variant_equal(it->second, now)) {
                g_variant_unref(now);
                continue;
            }
            g_variant_builder_add(&changed, "{sv}", name, now);
            if (it != signalled.end()) {
                g_variant_unref(it->second);
                it->second = now;
            } else {
                signalled.emplace(name, now);
            }
            any = true;
        }
        if (any) {
            g_dbus_connection_emit_signal(
                connection, nullptr, kMprisObjectPath, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr), nullptr);
        } else {
            g_variant_builder_clear(&changed);
        }
        if (jumped)
            g_dbus_connection_emit_signal(connection, nullptr, kMprisObjectPath, kPlayerInterface, "Seeked",
                                          g_variant_new("(x)", gint64(positionMicroseconds())), nullptr);
    }

    void clearSignalled() {
        for (auto& [name, v] : signalled) g_variant_unref(v);
        signalled.clear();
    }

    // --- the bus -----------------------------------------------------------------------

    static void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                             gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Reply r = self->call(iface, method, params);
        if (r.ok())
            g_dbus_method_invocation_return_value(invocation, r.value);
        else
            g_dbus_method_invocation_return_dbus_error(invocation, r.errorName.c_str(),
                                                       r.errorMessage.c_str());
    }

    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                   const gchar* name, GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        GVariant* v = self->property(iface, name);
        if (!v) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return v;
    }

    static gboolean onSetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface,
                                  const gchar* name, GVariant* value, GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        Reply r = self->setProperty(iface, name, value);
        if (r.ok()) {
            self->owner.refresh();
            return TRUE;
        }
        g_dbus_error_set_dbus_error(error, r.errorName.c_str(), r.errorMessage.c_str(), nullptr);
        return FALSE;
    }

    static constexpr GDBusInterfaceVTable kVTable = {onMethodCall, onGetProperty, onSetProperty, {}};

    static void onConnected(GObject*, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GDBusConnection* conn = g_dbus_connection_new_for_address_finish(result, &error);
        if (!conn) {
            // A cancelled connect belongs to a service that was stopped: `data` is gone.
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                logUnseen(std::string("no session bus: ") + error->message);
            g_error_free(error);
            return;
        }
        static_cast<Impl*>(data)->connected(conn);
    }

    void connected(GDBusConnection* conn) {
        if (!started) {  // stopped while connecting
            g_object_unref(conn);
            return;
        }
        connection = conn;
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        closedHandler = g_signal_connect(connection, "closed", G_CALLBACK(onClosed), this);
        GError* error = nullptr;
        rootRegistration = g_dbus_connection_register_object(
            connection, kMprisObjectPath, introspection->interfaces[0], &kVTable, this, nullptr, &error);
        if (rootRegistration)
            playerRegistration = g_dbus_connection_register_object(
                connection, kMprisObjectPath, introspection->interfaces[1], &kVTable, this, nullptr, &error);
        if (!playerRegistration) {
            logUnseen(std::string("could not publish the player: ") + (error ? error->message : "?"));
            if (error) g_error_free(error);
            dropConnection();
            return;
        }
        // What the first readers see is what later changes are measured against.
        clearSignalled();
        signalChanges(false);
        own(requestedName);
    }

    // Asks the bus for `name` without queueing: another process holding it answers "exists".
    void own(const std::string& name) {
        g_dbus_connection_call(
            connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", name.c_str(), 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, cancellable, onNameReply, this);
        pendingName = name;
    }

    static void onNameReply(GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) {
            if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
                logUnseen(std::string("the bus refused the player's name: ") + error->message);
            g_error_free(error);
            return;  // cancelled: `data` belongs to a stopped service
        }
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        auto* self = static_cast<Impl*>(data);
        if (!self->connection) return;
        if (answer == 1 || answer == 4) {  // primary owner, or already was
            self->ownedName = self->pendingName;
            fnd::logf(fnd::LogLevel::Info, "media: the player is on the session bus as %s",
                      self->ownedName.c_str());
        } else if (!self->triedInstanceName) {
            // Another player of ours holds the plain name: this one takes its own.
            self->triedInstanceName = true;
            self->own(self->requestedName + ".instance" + std::to_string(::getpid()));
        } else {
            logUnseen("the bus names are taken");
        }
    }

    static void onClosed(GDBusConnection*, gboolean, GError* error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        logUnseen(std::string("the session bus connection closed") +
                  (error ? std::string(": ") + error->message : ""));
        self->dropConnection();
    }

    void dropConnection() {
        if (connection && !ownedName.empty() && !g_dbus_connection_is_closed(connection)) {
            // Give the name back before going, so that a player started next finds it free
            // (closing alone frees it only once the bus has noticed).
            GVariant* r = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
                                                      "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                      "ReleaseName", g_variant_new("(s)", ownedName.c_str()),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 500, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        ownedName.clear();
        pendingName.clear();
        if (connection) {
            if (rootRegistration) g_dbus_connection_unregister_object(connection, rootRegistration);
            if (playerRegistration) g_dbus_connection_unregister_object(connection, playerRegistration);
            if (closedHandler) g_signal_handler_disconnect(connection, closedHandler);
            if (!g_dbus_connection_is_closed(connection))
                g_dbus_connection_close(connection, nullptr, nullptr, nullptr);
            g_object_unref(connection);
        }
        rootRegistration = playerRegistration = 0;
        closedHandler = 0;
        connection = nullptr;
        clearSignalled();
    }
};

// ----------------------------------------------------------------------------- service

MprisService& MprisService::shared() {
    static MprisService* service = new MprisService();
    return *service;
}

MprisService::MprisService() : impl_(std::make_unique<Impl>(*this)) {}

MprisService::~MprisService() {
    stop();
}

namespace {

std::string sessionBusAddress() {
    if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        std::string path = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            gchar* escaped = g_dbus_address_escape_value(path.c_str());
            std::string address = std::string("unix:path=") + escaped;
            g_free(escaped);
            return address;
        }
    }
    return {};
}

// A bus name element: letters, digits and "_", not starting with a digit.
std::string busNameElement(const std::string& s) {
    std::string out;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        out += (std::isalnum(u) || c == '_') ? char(std::tolower(u)) : '_';
    }
    if (out.empty() || std::isdigit(static_cast<unsigned char>(out[0]))) out.insert(out.begin(), '_');
    return out;
}

}  // namespace

bool MprisService::start(Options options) {
    Impl& d = *impl_;
    if (d.started) return true;
    fnd::Bundle& bundle = fnd::Bundle::main();
    if (options.name.empty())
        options.name = bundle.objectForInfoDictionaryKey("CFBundleExecutable").stringValue();
    if (options.name.empty()) options.name = "larkspan";
    if (options.identity.empty())
        options.identity = bundle.objectForInfoDictionaryKey("CFBundleDisplayName").stringValue();
    if (options.identity.empty()) options.identity = "Larkspan";
    if (options.address.empty()) options.address = sessionBusAddress();
    if (options.address.empty()) {
        logUnseen("no session bus");
        return false;
    }
    d.options = std::move(options);
    d.requestedName = kBusNamePrefix + busNameElement(d.options.name);
    d.triedInstanceName = false;

    d.introspection = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    d.context = g_main_context_new();
    d.source = std::make_shared<GLibContextSource>(d.context);
    dispatch::RunLoop::main().addEventSource(d.source);
    d.cancellable = g_cancellable_new();
    d.started = true;

    auto& nc = fnd::NotificationCenter::defaultCenter();
    auto onChange = [](const fnd::Notification&) {
        if (dispatch::isMainThread())
            MprisService::shared().refresh();
        else
            dispatch::Queue::main().async([] { MprisService::shared().refresh(); });
    };
    d.observers.push_back(nc.addObserver(kNowPlayingInfoDidChangeNotification, nullptr, onChange));
    d.observers.push_back(nc.addObserver(kRemoteCommandsDidChangeNotification, nullptr, onChange));
    d.observers.push_back(nc.addObserver(kOutputGainDidChangeNotification, nullptr, onChange));
    d.takeRecord();

    // Callbacks of the connection (and of everything made from it here) land in our
    // context, which only the main run loop iterates.
    g_main_context_push_thread_default(d.context);
    g_dbus_connection_new_for_address(d.options.address.c_str(),
                                      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, d.cancellable, Impl::onConnected, &d);
    g_main_context_pop_thread_default(d.context);
    return true;
}

void MprisService::stop() {
    Impl& d = *impl_;
    if (!d.started) return;
    d.started = false;
    auto& nc = fnd::NotificationCenter::defaultCenter();
    for (auto& t : d.observers) nc.removeObserver(t);
    d.observers.clear();
    g_cancellable_cancel(d.cancellable);
    g_main_context_push_thread_default(d.context);
    d.dropConnection();
    // Let the context finish what the cancel and the close queued (the cancelled connect's
    // callback among them) while the service is still whole.
    while (g_main_context_iteration(d.context, FALSE)) {
    }
    g_main_context_pop_thread_default(d.context);
    dispatch::RunLoop::main().removeEventSource(d.source);
    d.source.reset();
    g_object_unref(d.cancellable);
    d.cancellable = nullptr;
    g_main_context_unref(d.context);
    d.context = nullptr;
    g_dbus_node_info_unref(d.introspection);
    d.introspection = nullptr;
    d.lastInfo.reset();
    if (!d.artworkPath.empty()) ::unlink(d.artworkPath.c_str());
    d.artworkPath.clear();
    d.artworkURL.clear();
    d.artworkImage = nullptr;
    d.artworkSwept = false;
}

bool MprisService::isStarted() const {
    return impl_->started;
}
bool MprisService::isPublished() const {
    return !impl_->ownedName.empty();
}
std::string MprisService::busName() const {
    return impl_->ownedName;
}
std::string MprisService::trackId() const {
    return impl_->trackPath();
}

MprisService::Reply MprisService::call(std::string_view interface, std::string_view method,
                                       GVariant* parameters) {
    return impl_->call(interface, method, parameters);
}

GVariant* MprisService::property(std::string_view interface, std::string_view name) {
    return owned(impl_->property(interface, name));
}

MprisService::Reply MprisService::setProperty(std::string_view interface, std::string_view name,
                                              GVariant* value) {
    return impl_->setProperty(interface, name, value);
}

void MprisService::refresh() {
    bool jumped = impl_->takeRecord();
    impl_->signalChanges(jumped);
}

}  // namespace media
