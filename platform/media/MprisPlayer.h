#pragma once
// media::MprisPlayer — what an MPRIS player (org.mpris.MediaPlayer2 and
// org.mpris.MediaPlayer2.Player) answers, read from the now-playing centre and the remote
// command centre: property values, method calls and property writes, each a reply or a
// D-Bus error. It knows nothing of a connection; MprisService carries it to the bus.
//
// What a caller may rely on:
// - Properties come from the centres: Metadata, Position and Rate from the record taken in
//   last (takeRecord()), Can* from the enabled commands at the moment they are read.
// - Methods go to the command the app registered for them; a transport command without
//   targets goes to the app as a remote-control event, as a media key does. After each,
//   kRemoteCommandDidPerformNotification is posted (so the app can set the record again
//   at once) and afterCommand runs. A command that is disabled (or has nowhere to go) is
//   answered with an error and does nothing; so are arguments of the wrong type or range.
// - Raise brings the app's window to the front and makes the app active; Quit ends the app
//   as closing its window does (after replying). Both, and CanRaise and CanQuit, need a
//   running app (the application has a delegate); without one they are not possible.
// - The record's artwork is written as a PNG under the sandbox's Caches/NowPlaying for
//   the desktop to read (mpris:artUrl); forget() removes it.
// - Main thread only.

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/NowPlayingInfo.h"
#include "platform/media/RemoteCommand.h"
#include "platform/ui/Image.h"

namespace media {

// Error names the player answers with (besides GDBus's own for wrong argument types).
inline constexpr const char* kMprisErrorNotPossible = "org.freedesktop.DBus.Error.NotSupported";
inline constexpr const char* kMprisErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kMprisErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kMprisNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";
inline constexpr const char* kMprisRootInterface = "org.mpris.MediaPlayer2";
inline constexpr const char* kMprisPlayerInterface = "org.mpris.MediaPlayer2.Player";

// Posted (main thread) after a command from the desktop reached the app; userInfo
// "command" holds remoteCommandName() of the command.
inline constexpr const char* kRemoteCommandDidPerformNotification = "media.RemoteCommandDidPerform";

class MprisPlayer {
  public:
    // The result of one method call or property write: a reply value (a tuple; may be
    // null for "no values") or an error.
    struct Reply {
        GVariant* value = nullptr;  // owned reference
        std::string errorName;
        std::string errorMessage;
        bool ok() const { return errorName.empty(); }
        Reply() = default;
        Reply(Reply&& other) noexcept;
        Reply& operator=(Reply&& other) noexcept;
        ~Reply();
    };

    std::string identity = "Larkspan";
    // Runs after every command delivered to the app.
    std::function<void()> afterCommand;

    Reply call(std::string_view interface, std::string_view method, GVariant* parameters);
    // A floating reference, or null for an unknown property.
    GVariant* property(std::string_view interface, std::string_view name) const;
    Reply setProperty(std::string_view interface, std::string_view name, GVariant* value);

    // Takes in the centre's current record; true when it jumped (a seek), that is its
    // position is not where the previous record of the same song had run to.
    bool takeRecord();
    // Forgets the record and removes its published artwork.
    void forget();
    // The object path of the current record's track (kMprisNoTrack without a record).
    std::string trackId() const;
    int64_t positionMicroseconds() const;

  private:
    bool playing() const;
    bool canSeek() const;
    double currentRate() const;
    std::pair<double, double> rateRange() const;
    GVariant* metadata() const;
    RemoteCommandStatus deliver(RemoteCommandEvent event);
    Reply perform(RemoteCommandEvent event, std::string_view method);
    Reply perform(RemoteCommandKind kind, std::string_view method);
    Reply seekBy(double seconds, std::string_view method);
    void sweepArtwork(const std::string& dir);
    void writeArtwork();

    std::optional<NowPlayingInfo> lastInfo_;
    double lastInfoAt_ = 0;
    uint64_t trackNumber_ = 0;
    double lastNonZeroRate_ = 1.0;
    ui::ImagePtr artworkImage_;
    bool artworkSwept_ = false;
    std::string artworkPath_;
    std::string artworkURL_;
};

}  // namespace media
