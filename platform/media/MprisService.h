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
// - What the player answers is MprisPlayer's. Changes of the record, the commands and
//   the output volume are signalled with PropertiesChanged; a record whose position is
//   not where the previous one had run to signals Seeked.
// - Main thread only.

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/MprisPlayer.h"

namespace media {

inline constexpr const char* kMprisObjectPath = "/org/mpris/MediaPlayer2";

class MprisService {
  public:
    struct Options {
        // Bus address; empty: the running session bus (SessionBus::address()).
        std::string address;
        // Last element of the bus name; empty: the main bundle's executable name.
        std::string name;
        // Identity property; empty: the main bundle's display name.
        std::string identity;
    };

    using Reply = MprisPlayer::Reply;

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

}  // namespace media
