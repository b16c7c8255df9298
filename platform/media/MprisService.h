#pragma once
// media::MprisService — the now-playing centre and the remote command centre as the
// desktop's media controls see them: an MPRIS player (org.mpris.MediaPlayer2 and
// org.mpris.MediaPlayer2.Player at /org/mpris/MediaPlayer2) on the session bus, over GDBus.
//
// What a caller may rely on:
// - start() connects in the background and publishes the player under
//   "org.mpris.MediaPlayer2.<name>", or "org.mpris.MediaPlayer2.<name>.instance<pid>" when
//   another process holds that name. Everything the bus asks runs on the main run loop
//   (a GLib main context of our own, driven by GLibContextSource): no other thread touches
//   the centres or the app.
// - Without a session bus (a headless run), or when the connection fails or drops, the
//   centres keep working in-process; the service logs once that the desktop cannot see
//   the player.
// - Properties come from the centres at the moment they are read: Metadata, Position and
//   Rate from the now-playing record, Can* from the enabled commands. Changes of the
//   record, the commands and the output volume are signalled with PropertiesChanged; a
//   record whose position is not where the previous one had run to signals Seeked.
// - Methods go to the command the app registered for them (RemoteCommandCenter); a
//   transport command without targets goes to the app as a remote-control event, as a
//   media key does. After each, kRemoteCommandDidPerformNotification is posted so the app
//   can refresh the record at once. A command that is disabled (or has nowhere to go) is
//   answered with an error and does nothing; so are calls with wrong arguments.
// - Main thread only.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/NowPlayingInfo.h"
#include "platform/media/RemoteCommand.h"

namespace media {

// Error names the player answers with (besides GDBus's own for wrong argument types).
inline constexpr const char* kMprisErrorNotPossible = "org.freedesktop.DBus.Error.NotSupported";
inline constexpr const char* kMprisErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kMprisErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr const char* kMprisObjectPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kMprisNoTrack = "/org/mpris/MediaPlayer2/TrackList/NoTrack";

class MprisService {
  public:
    struct Options {
        // Bus address; empty: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
        std::string address;
        // Last element of the bus name; empty: the main bundle's executable name.
        std::string name;
        // Identity property; empty: the main bundle's display name.
        std::string identity;
    };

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

    static MprisService& shared();

    // Starts connecting; false (after logging once) when there is no bus to connect to.
    bool start(Options options = {});
    // Leaves the bus and stops signalling. The centres are untouched.
    void stop();

    bool isStarted() const;
    // True once the well-known name is owned.
    bool isPublished() const;
    // The well-known name owned ("" before).
    std::string busName() const;

    // --- what the bus sees (also used directly by tests and the fuzz target) -----------
    Reply call(std::string_view interface, std::string_view method, GVariant* parameters);
    // A new reference, or null for an unknown property.
    GVariant* property(std::string_view interface, std::string_view name);
    Reply setProperty(std::string_view interface, std::string_view name, GVariant* value);

    // The object path of the current record's track (kMprisNoTrack without a record).
    std::string trackId() const;
    // Re-reads the centres and signals what changed (done on every change notification).
    void refresh();

    ~MprisService();

  private:
    MprisService();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Posted (main thread) after the bus delivered a command to the app; userInfo "command"
// holds remoteCommandName() of the command.
inline constexpr const char* kRemoteCommandDidPerformNotification = "media.RemoteCommandDidPerform";

}  // namespace media
