/*
 * Answers the MPRIS bus interfaces on top of the app's now-playing and remote-command centres.
 * property() builds each value from lastInfo_, the last now-playing record taken in, and from
 * which remote commands are enabled and have targets. call() and setProperty() check arguments and
 * availability, then turn bus methods into command events through perform() and deliver().
 * deliver() falls back to application remote-control events when a command has no targets.
 * takeRecord() compares each new record with the last one to number tracks and detect jumps, and
 * writeArtwork() keeps the artwork as a PNG so Metadata can give a file URL.
 */
#include "platform/media/MprisPlayer.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <utility>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"
#include "platform/media/NowPlayingInfoCenter.h"
#include "platform/media/OutputGain.h"
#include "platform/media/RemoteCommandCenter.h"
#include "platform/ui/Application.h"

namespace media {

namespace {

// A track id is this prefix plus trackNumber_, which rises each time a different track is taken
// in.
constexpr const char* kTrackPathPrefix = "/org/larkspan/track/";

// A record whose position is further than this from where the previous one had run to
// was a jump (the display moves its position bar at once).
constexpr double kSeekTolerance = 0.2;
// No song is a day long: an offset beyond that is a wrong argument, not a seek.
constexpr double kLongestSeek = 86400.0;

// Text for the bus: tags from files are not always valid UTF-8.
GVariant* utf8String(const std::string& s) {
    // Invalid byte sequences are replaced, because a GVariant string must be valid UTF-8.
    gchar* valid = g_utf8_make_valid(s.data(), gssize(s.size()));
    GVariant* v = g_variant_new_string(valid);
    g_free(valid);
    return v;
}

// Seconds to the bus's microseconds, held within what 64 bits can say.
int64_t microseconds(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    // The clamp keeps the product inside int64: 9.2e12 s × 1e6 = 9.2e18, just under 2^63 ≈
    // 9.22e18. NaN and infinity give 0.
    return int64_t(std::llround(std::clamp(seconds, -9.2e12, 9.2e12) * 1e6));
}

GVariant* owned(GVariant* v) {
    // Sinks the floating reference, so the Reply owns a full reference that it later releases;
    // null stays null.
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
        // Commands with no remote-control equivalent, such as seeking and rate changes, map to
        // None, so they have no fallback route.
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

MprisPlayer::Reply errorReply(const char* name, std::string message) {
    MprisPlayer::Reply r;
    r.errorName = name;
    r.errorMessage = std::move(message);
    return r;
}

MprisPlayer::Reply okReply(GVariant* value = nullptr) {
    MprisPlayer::Reply r;
    r.value = owned(value);
    return r;
}

bool sameTrack(const NowPlayingInfo& a, const NowPlayingInfo& b) {
    return a.title == b.title && a.artist == b.artist && a.albumTitle == b.albumTitle;
}

// Extrapolates the last record: 10 s elapsed at rate 1, set 3 s ago, predicts 13 s. The result is
// kept between 0 and the duration when that is known.
double predictedElapsed(const NowPlayingInfo& info, double setAt, double now) {
    double t = info.elapsedPlaybackTime.value_or(0) + info.playbackRate.value_or(0) * (now - setAt);
    t = std::max(t, 0.0);
    if (info.playbackDuration && *info.playbackDuration > 0) t = std::min(t, *info.playbackDuration);
    return t;
}

// A command without targets can still reach the app as a remote-control event, but only if the app
// receives such events.
bool hasRemoteControlRoute(RemoteCommandKind kind) {
    return remoteControlFor(kind) != ui::RemoteControlCommand::None &&
           ui::Application::shared().isReceivingRemoteControlEvents();
}

// An app is running (launched, with its delegate): Raise and Quit have something to act on.
bool mprisPlayerAppRunning() { return ui::Application::shared().delegate() != nullptr; }

bool available(RemoteCommandKind kind) {
    RemoteCommand& c = RemoteCommandCenter::shared().command(kind);
    if (!c.isEnabled()) return false;
    return c.hasTargets() || hasRemoteControlRoute(kind);
}

// Stricter than available(): only real targets count, which suits the seek and rate commands that
// have no fallback route.
bool hasTargets(RemoteCommandKind kind) {
    RemoteCommand& c = RemoteCommandCenter::shared().command(kind);
    return c.isEnabled() && c.hasTargets();
}

GVariant* emptyStrings() {
    return g_variant_new_strv(nullptr, 0);
}

}  // namespace

// ------------------------------------------------------------------------------ Reply

MprisPlayer::Reply::Reply(Reply&& other) noexcept
    : value(std::exchange(other.value, nullptr)),
      errorName(std::move(other.errorName)),
      errorMessage(std::move(other.errorMessage)) {}

// Self-assignment is skipped, so the held variant is not released and then taken back.
MprisPlayer::Reply& MprisPlayer::Reply::operator=(Reply&& other) noexcept {
    if (this != &other) {
        if (value) g_variant_unref(value);
        value = std::exchange(other.value, nullptr);
        errorName = std::move(other.errorName);
        errorMessage = std::move(other.errorMessage);
    }
    return *this;
}

MprisPlayer::Reply::~Reply() {
    if (value) g_variant_unref(value);
}

// ------------------------------------------------------------------------------ player

GVariant* MprisPlayer::property(std::string_view iface, std::string_view name) const {
    if (iface == kMprisRootInterface) {
        // The window can be brought forward and the app ended while an app runs (its
        // application has a delegate); a bare service answers no.
        if (name == "CanQuit" || name == "CanRaise") return g_variant_new_boolean(mprisPlayerAppRunning());
        if (name == "HasTrackList") return g_variant_new_boolean(false);
        if (name == "Identity") return utf8String(identity);
        if (name == "SupportedUriSchemes" || name == "SupportedMimeTypes") return emptyStrings();
        return nullptr;
    }
    if (iface != kMprisPlayerInterface) return nullptr;
    if (name == "PlaybackStatus")
        return g_variant_new_string(!lastInfo_ ? "Stopped" : playing() ? "Playing" : "Paused");
    // While paused, this reports the last non-zero rate instead of 0.
    if (name == "Rate") return g_variant_new_double(currentRate());
    if (name == "Metadata") return metadata();
    if (name == "Volume") return g_variant_new_double(double(OutputGain::value()));
    if (name == "Position") return g_variant_new_int64(positionMicroseconds());
    if (name == "MinimumRate") return g_variant_new_double(rateRange().first);
    if (name == "MaximumRate") return g_variant_new_double(rateRange().second);
    if (name == "CanGoNext") return g_variant_new_boolean(available(RemoteCommandKind::NextTrack));
    if (name == "CanGoPrevious") return g_variant_new_boolean(available(RemoteCommandKind::PreviousTrack));
    // Play and Pause are offered only once something is loaded.
    if (name == "CanPlay") return g_variant_new_boolean(lastInfo_ && available(RemoteCommandKind::Play));
    if (name == "CanPause") return g_variant_new_boolean(lastInfo_ && available(RemoteCommandKind::Pause));
    if (name == "CanSeek") return g_variant_new_boolean(canSeek());
    if (name == "CanControl") return g_variant_new_boolean(true);
    return nullptr;
}

// --- the centres as the bus sees them ----------------------------------------------

bool MprisPlayer::playing() const {
    return lastInfo_ && lastInfo_->playbackRate.value_or(0) != 0;
}

bool MprisPlayer::canSeek() const {
    if (!lastInfo_) return false;
    // Seeking needs a position target, or both skip directions so that seekBy() can move either
    // way.
    return hasTargets(RemoteCommandKind::ChangePlaybackPosition) ||
           (hasTargets(RemoteCommandKind::SkipForward) && hasTargets(RemoteCommandKind::SkipBackward));
}

double MprisPlayer::currentRate() const {
    double r = lastInfo_ ? lastInfo_->playbackRate.value_or(0) : 0;
    // For example, after playing at 1.5 and pausing, Rate still reads 1.5.
    return r != 0 ? r : lastNonZeroRate_;
}

std::pair<double, double> MprisPlayer::rateRange() const {
    // Starting from [1, r] or [r, 1] means neither 1.0 nor the current rate can fall outside the
    // reported range.
    double lo = std::min(1.0, currentRate()), hi = std::max(1.0, currentRate());
    if (hasTargets(RemoteCommandKind::ChangePlaybackRate)) {
        for (float r : RemoteCommandCenter::shared().changePlaybackRateCommand().supportedPlaybackRates()) {
            lo = std::min(lo, double(r));
            hi = std::max(hi, double(r));
        }
    }
    return {lo, hi};
}

int64_t MprisPlayer::positionMicroseconds() const {
    if (!lastInfo_) return 0;
    // Read live from the centre's elapsed time, not from lastInfo_, so it keeps moving between
    // records.
    return microseconds(NowPlayingInfoCenter::shared().currentElapsedTime());
}

std::string MprisPlayer::trackId() const {
    if (!lastInfo_) return kMprisNoTrack;
    return kTrackPathPrefix + std::to_string(trackNumber_);
}

GVariant* MprisPlayer::metadata() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "mpris:trackid", g_variant_new_object_path(trackId().c_str()));
    if (lastInfo_) {
        const NowPlayingInfo& i = *lastInfo_;
        // Length is left out unless the duration is a positive finite number.
        if (i.playbackDuration && *i.playbackDuration > 0 && std::isfinite(*i.playbackDuration))
            g_variant_builder_add(&b, "{sv}", "mpris:length",
                                  g_variant_new_int64(microseconds(*i.playbackDuration)));
        if (i.title) g_variant_builder_add(&b, "{sv}", "xesam:title", utf8String(*i.title));
        if (i.artist) {
            GVariantBuilder artists;
            g_variant_builder_init(&artists, G_VARIANT_TYPE("as"));
            // xesam:artist is a list on the bus, so the single artist becomes a one-element array.
            g_variant_builder_add_value(&artists, utf8String(*i.artist));
            g_variant_builder_add(&b, "{sv}", "xesam:artist", g_variant_builder_end(&artists));
        }
        if (i.albumTitle) g_variant_builder_add(&b, "{sv}", "xesam:album", utf8String(*i.albumTitle));
        // artUrl appears only after writeArtwork() has written a file for the current image.
        if (!artworkURL_.empty()) g_variant_builder_add(&b, "{sv}", "mpris:artUrl", utf8String(artworkURL_));
    }
    return g_variant_builder_end(&b);
}

// --- commands ----------------------------------------------------------------------

// Delivers one command the way the app asked for it; the caller checked available().
RemoteCommandStatus MprisPlayer::deliver(RemoteCommandEvent event) {
    RemoteCommandCenter& center = RemoteCommandCenter::shared();
    RemoteCommandStatus status;
    // Targets registered with the centre take precedence. Otherwise the command goes out as an
    // application remote-control event and counts as a success, since that route returns no
    // result.
    if (center.command(event.command).hasTargets()) {
        status = center.send(event);
    } else {
        ui::Application::shared().sendRemoteControl(remoteControlFor(event.command));
        status = RemoteCommandStatus::Success;
    }
    // Observers hear of every delivered command, whichever route it took.
    fnd::NotificationCenter::defaultCenter().post(
        kRemoteCommandDidPerformNotification, this,
        fnd::Dictionary{{"command", std::string(remoteCommandName(event.command))}});
    return status;
}

MprisPlayer::Reply MprisPlayer::perform(RemoteCommandEvent event, std::string_view method) {
    // An unavailable command fails before anything is sent or afterCommand runs.
    if (!available(event.command))
        return errorReply(kMprisErrorNotPossible, std::string(method) + " is not possible now");
    RemoteCommandStatus status = deliver(event);
    // Runs after every delivered command, whether or not it succeeded.
    if (afterCommand) afterCommand();
    if (status != RemoteCommandStatus::Success)
        return errorReply(kMprisErrorFailed, std::string(method) + ": " + statusName(status));
    return okReply();
}

MprisPlayer::Reply MprisPlayer::perform(RemoteCommandKind kind, std::string_view method) {
    RemoteCommandEvent e;
    e.command = kind;
    return perform(e, method);
}

// Moves the position by `seconds` through the commands the app has.
MprisPlayer::Reply MprisPlayer::seekBy(double seconds, std::string_view method) {
    RemoteCommandEvent e;
    // With a position target, the offset becomes an absolute time floored at 0: at 12 s, a -20 s
    // offset asks for 0.
    if (hasTargets(RemoteCommandKind::ChangePlaybackPosition)) {
        e.command = RemoteCommandKind::ChangePlaybackPosition;
        e.positionTime = std::max(0.0, NowPlayingInfoCenter::shared().currentElapsedTime() + seconds);
    } else if (seconds == 0) {
        return okReply();
    } else {
        // The sign picks the direction and the magnitude the interval: -5 s becomes SkipBackward
        // with interval 5.
        e.command = seconds > 0 ? RemoteCommandKind::SkipForward : RemoteCommandKind::SkipBackward;
        e.interval = std::fabs(seconds);
    }
    return perform(e, method);
}

MprisPlayer::Reply MprisPlayer::call(std::string_view iface, std::string_view method, GVariant* params) {
    // True only when params is present and has exactly the given tuple type.
    auto args = [&](const char* type) {
        return params && g_variant_is_of_type(params, G_VARIANT_TYPE(type));
    };
    if (iface == kMprisRootInterface) {
        if (method == "Raise" || method == "Quit") {
            if (!mprisPlayerAppRunning()) return errorReply(kMprisErrorNotPossible, "no window to raise or app to quit");
            if (method == "Raise") {
                ui::Application::shared().raise();
            } else {
                // After the reply has gone out: ending the loop now would leave the caller
                // waiting for an answer.
                dispatch::Queue::main().async([] { ui::Application::shared().terminate(); });
            }
            return okReply();
        }
        return errorReply("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
    }
    if (iface != kMprisPlayerInterface)
        return errorReply("org.freedesktop.DBus.Error.UnknownInterface", "no such interface");

    if (method == "Next") return perform(RemoteCommandKind::NextTrack, method);
    if (method == "Previous") return perform(RemoteCommandKind::PreviousTrack, method);
    if (method == "Stop") return perform(RemoteCommandKind::Stop, method);
    if (method == "Play") {
        if (!lastInfo_ || !available(RemoteCommandKind::Play))
            return errorReply(kMprisErrorNotPossible, "Play is not possible now");
        // Play on something already playing succeeds without sending a command; Pause below does
        // the same when paused.
        if (playing()) return okReply();  // already playing: no effect
        return perform(RemoteCommandKind::Play, method);
    }
    if (method == "Pause") {
        if (!lastInfo_ || !available(RemoteCommandKind::Pause))
            return errorReply(kMprisErrorNotPossible, "Pause is not possible now");
        if (!playing()) return okReply();
        return perform(RemoteCommandKind::Pause, method);
    }
    if (method == "PlayPause") {
        if (!lastInfo_)
            return errorReply(kMprisErrorNotPossible, "PlayPause is not possible now: nothing is loaded");
        if (hasTargets(RemoteCommandKind::TogglePlayPause))
            return perform(RemoteCommandKind::TogglePlayPause, method);
        return perform(playing() ? RemoteCommandKind::Pause : RemoteCommandKind::Play, method);
    }
    if (method == "Seek") {
        if (!args("(x)")) return errorReply(kMprisErrorInvalidArgs, "Seek takes one 64-bit offset (x)");
        gint64 offset = 0;
        g_variant_get(params, "(x)", &offset);
        // Offsets arrive in microseconds: 5,000,000 becomes 5 s.
        double seconds = double(offset) / 1e6;
        // The range is checked before availability, so a bad offset reports InvalidArgs even when
        // seeking is impossible.
        if (std::fabs(seconds) > kLongestSeek)
            return errorReply(kMprisErrorInvalidArgs, "Seek offset out of range");
        if (!canSeek()) return errorReply(kMprisErrorNotPossible, "Seek is not possible now");
        return seekBy(seconds, method);
    }
    if (method == "SetPosition") {
        if (!args("(ox)"))
            return errorReply(kMprisErrorInvalidArgs, "SetPosition takes a track id (o) and a position (x)");
        const gchar* track = nullptr;
        gint64 position = 0;
        // &o borrows the string from params instead of copying it.
        g_variant_get(params, "(&ox)", &track, &position);
        // A track id other than the current one, for example after the track changed, is rejected.
        if (!lastInfo_ || trackId() != track)
            return errorReply(kMprisErrorInvalidArgs, std::string("SetPosition: unknown track id ") + track);
        double target = double(position) / 1e6;
        double length = lastInfo_->playbackDuration.value_or(0);
        // Negative positions, positions past a known length and positions beyond a day are
        // rejected. With an unknown length, only the day limit applies.
        if (position < 0 || (length > 0 && target > length) || target > kLongestSeek)
            return errorReply(kMprisErrorInvalidArgs, "SetPosition: position outside the track");
        if (!canSeek()) return errorReply(kMprisErrorNotPossible, "SetPosition is not possible now");
        double now = NowPlayingInfoCenter::shared().currentElapsedTime();
        // Without a position target, going to 0 skips back by the elapsed time plus one second, so
        // rounding cannot leave the position just past the start.
        if (position == 0 && !hasTargets(RemoteCommandKind::ChangePlaybackPosition))
            return seekBy(-(now + 1.0), method);  // skipping back past the start lands on it exactly
        if (hasTargets(RemoteCommandKind::ChangePlaybackPosition)) {
            RemoteCommandEvent e;
            e.command = RemoteCommandKind::ChangePlaybackPosition;
            e.positionTime = target;
            return perform(e, method);
        }
        // Otherwise the difference becomes a relative skip: from 30 s to 10 s skips back 20 s.
        return seekBy(target - now, method);
    }
    if (method == "OpenUri") return errorReply(kMprisErrorNotPossible, "OpenUri is not offered");
    return errorReply("org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

MprisPlayer::Reply MprisPlayer::setProperty(std::string_view iface, std::string_view name, GVariant* value) {
    // Only Rate and Volume of the player interface can be written.
    if (iface != kMprisPlayerInterface || (name != "Rate" && name != "Volume"))
        return errorReply("org.freedesktop.DBus.Error.PropertyReadOnly", "the property cannot be written");
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_DOUBLE))
        return errorReply(kMprisErrorInvalidArgs, std::string(name) + " takes a double");
    double v = g_variant_get_double(value);
    if (!std::isfinite(v)) return errorReply(kMprisErrorInvalidArgs, std::string(name) + " must be a number");
    if (name == "Volume") {
        // An out-of-range volume is clamped to [0, 1], not rejected.
        OutputGain::setValue(float(std::clamp(v, 0.0, 1.0)));
        return okReply();
    }
    if (v == 0) {  // a rate of 0 stands for pausing
        if (!playing()) return okReply();
        return perform(RemoteCommandKind::Pause, "Rate");
    }
    auto [lo, hi] = rateRange();
    // A rate outside the range that property() reports is rejected.
    if (v < lo || v > hi)
        return errorReply(kMprisErrorInvalidArgs, "Rate outside MinimumRate to MaximumRate");
    if (!hasTargets(RemoteCommandKind::ChangePlaybackRate)) {
        // Without a rate target, setting the rate already in use succeeds as a no-op.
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
void MprisPlayer::sweepArtwork(const std::string& dir) {
    // Set before the listing, so a failed listing is not retried until forget() clears the flag.
    artworkSwept_ = true;
    auto names = fnd::FileManager::defaultManager().contentsOfDirectory(dir);
    if (!names.ok()) return;
    for (const std::string& name : *names) {
        unsigned long track = 0;
        long pid = 0;
        if (std::sscanf(name.c_str(), "artwork-%lu-%ld.png", &track, &pid) != 2 || pid <= 0) continue;
        // The file is kept if it belongs to this process, if the pid still exists, or if kill
        // fails for any other reason. Only ESRCH, meaning no such process, lets it be deleted.
        if (pid == long(::getpid()) || ::kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlink((dir + "/" + name).c_str());
    }
}

void MprisPlayer::writeArtwork() {
    ui::ImagePtr image = lastInfo_ && lastInfo_->artwork ? lastInfo_->artwork->image() : nullptr;
    // The same image as last time, including none, keeps the current file.
    if (image == artworkImage_) return;
    artworkImage_ = image;
    // The old file goes before a new one is written, so each process keeps at most one.
    if (!artworkPath_.empty()) ::unlink(artworkPath_.c_str());
    artworkPath_.clear();
    artworkURL_.clear();
    if (!image) return;
    fnd::FileManager& fm = fnd::FileManager::defaultManager();
    std::string dir = fm.cachesDirectory() + "/NowPlaying";
    if (!fm.createDirectory(dir).ok()) return;
    if (!artworkSwept_) sweepArtwork(dir);
    // Track number and pid make the name unique and let sweepArtwork() recognise files left by
    // processes that are gone.
    std::string path =
        dir + "/artwork-" + std::to_string(trackNumber_) + "-" + std::to_string(::getpid()) + ".png";
    std::string temp = path + ".tmp";
    // Written under a temporary name and then renamed, so the URL never points at a half-written
    // PNG.
    if (!lastInfo_->artwork->image()->writePNG(temp).ok() || std::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        fnd::logf(fnd::LogLevel::Warning, "media: could not write the now-playing artwork to %s",
                  path.c_str());
        // artworkURL_ stays empty, so Metadata has no artUrl. artworkImage_ stays set, so the same
        // image is not retried.
        return;
    }
    artworkPath_ = path;
    artworkURL_ = fnd::URL::fileURL(path, false).absoluteString();
}

// Takes in the current record; true when it jumped.
bool MprisPlayer::takeRecord() {
    auto [info, setAt] = NowPlayingInfoCenter::shared().nowPlayingInfoWithTime();
    if (setAt == lastInfoAt_ && info == lastInfo_) return false;  // seen already
    bool jumped = false;
    // Same title, artist and album counts as the same track. A record is a jump when its elapsed
    // time differs by more than 0.2 s from the prediction. Set at 10 s with rate 1, a record 2 s
    // later saying 30 s is a jump, and one saying 12.1 s is not.
    if (info && lastInfo_ && sameTrack(*info, *lastInfo_)) {
        if (info->elapsedPlaybackTime &&
            std::fabs(*info->elapsedPlaybackTime - predictedElapsed(*lastInfo_, lastInfoAt_, setAt)) >
                kSeekTolerance)
            jumped = true;
    } else if (info) {
        // A different or first track gets a new number, and so a new track id; an empty record
        // leaves the number unchanged.
        ++trackNumber_;
    }
    lastInfo_ = std::move(info);
    lastInfoAt_ = setAt;
    // Only finite non-zero rates are remembered, so a pause keeps the rate shown before it.
    if (lastInfo_ && lastInfo_->playbackRate && *lastInfo_->playbackRate != 0 &&
        std::isfinite(*lastInfo_->playbackRate))
        lastNonZeroRate_ = *lastInfo_->playbackRate;
    // Runs on every new record but writes a file only when the image changed.
    writeArtwork();
    return jumped;
}

void MprisPlayer::forget() {
    lastInfo_.reset();
    if (!artworkPath_.empty()) ::unlink(artworkPath_.c_str());
    artworkPath_.clear();
    artworkURL_.clear();
    artworkImage_ = nullptr;
    // The next artwork written sweeps the directory again.
    artworkSwept_ = false;
}

}  // namespace media
