// Fuzzes what the desktop's media controls may send the player: any method or property
// write of either interface with arguments of any type and content (GDBus checks the
// types on the bus; this reaches the player's own handling behind it).
//
// Input: byte 0 picks the call, byte 1 the argument type, byte 2 the record's state; the
// rest is the argument in the bus's serialised form (not trusted to be well formed).

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/media/MprisService.h"
#include "platform/media/NowPlayingInfoCenter.h"
#include "platform/media/RemoteCommandCenter.h"

namespace {

// One call the input can pick: a method call of `member` on `interface`, or, when isProperty is
// set, a write of the property `member` through setProperty.
struct Call {
    const char* interface;
    const char* member;
    bool isProperty;  // a write of the property `member`
};

// Sixteen entries picked by byte 0 modulo the count, so byte 17 lands on Previous; the unknown
// method and the foreign interface reach names outside what the player serves.
constexpr Call kCalls[] = {
    {"org.mpris.MediaPlayer2.Player", "Next", false},
    {"org.mpris.MediaPlayer2.Player", "Previous", false},
    {"org.mpris.MediaPlayer2.Player", "Pause", false},
    {"org.mpris.MediaPlayer2.Player", "PlayPause", false},
    {"org.mpris.MediaPlayer2.Player", "Stop", false},
    {"org.mpris.MediaPlayer2.Player", "Play", false},
    {"org.mpris.MediaPlayer2.Player", "Seek", false},
    {"org.mpris.MediaPlayer2.Player", "SetPosition", false},
    {"org.mpris.MediaPlayer2.Player", "OpenUri", false},
    {"org.mpris.MediaPlayer2", "Raise", false},
    {"org.mpris.MediaPlayer2", "Quit", false},
    {"org.mpris.MediaPlayer2.Player", "Rate", true},
    {"org.mpris.MediaPlayer2.Player", "Volume", true},
    {"org.mpris.MediaPlayer2.Player", "Metadata", true},
    {"org.mpris.MediaPlayer2.Player", "Unknown", false},
    {"org.example.Other", "Seek", false},
};

// Fourteen types picked by byte 1 modulo the count, so one call is driven with both matching and
// mismatched argument shapes.
constexpr const char* kTypes[] = {"(x)",  "(ox)", "(s)", "()", "d",    "s", "b",
                                  "(sx)", "(xo)", "v",   "ax", "(xx)", "x", "(d)"};

// The skips move the record, play and rate succeed and pause always fails, so both success and
// failure replies are produced.
void installTargets() {
    auto& center = media::RemoteCommandCenter::shared();
    auto moveBy = [](double seconds) {
        auto info = media::NowPlayingInfoCenter::shared().nowPlayingInfo();
        if (!info) return media::RemoteCommandStatus::NoActionableNowPlayingItem;
        // Adds to the running position, not the stored one, so a playing record moves from where
        // it has got to.
        info->elapsedPlaybackTime = media::NowPlayingInfoCenter::shared().currentElapsedTime() + seconds;
        media::NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
        return media::RemoteCommandStatus::Success;
    };
    center.skipForwardCommand().addTarget(
        [=](const media::RemoteCommandEvent& e) { return moveBy(e.interval); });
    center.skipBackwardCommand().addTarget(
        [=](const media::RemoteCommandEvent& e) { return moveBy(-e.interval); });
    center.playCommand().addTarget(
        [](const media::RemoteCommandEvent&) { return media::RemoteCommandStatus::Success; });
    center.pauseCommand().addTarget(
        [](const media::RemoteCommandEvent&) { return media::RemoteCommandStatus::CommandFailed; });
    center.changePlaybackRateCommand().addTarget(
        [](const media::RemoteCommandEvent&) { return media::RemoteCommandStatus::Success; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Runs once per process: logging is cut to faults, and targets are added on the first input
    // only instead of on every one.
    static bool ready = [] {
        fnd::setStderrLevel(fnd::LogLevel::Fault);
        installTargets();
        return true;
    }();
    (void)ready;
    if (size < 3) return 0;
    const Call& call = kCalls[data[0] % (sizeof kCalls / sizeof kCalls[0])];
    const char* type = kTypes[data[1] % (sizeof kTypes / sizeof kTypes[0])];
    const uint8_t state = data[2];
    data += 3;
    size -= 3;

    media::NowPlayingInfo info;
    if (state & 1) info.title = std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 8));
    // The top four bits give 0 to 15 seconds; state 0x35 gives a title, rate 1.0, no duration, a
    // kept record and 3 s.
    info.elapsedPlaybackTime = double(state >> 4);
    if (state & 2) info.playbackDuration = 30;
    info.playbackRate = (state & 4) ? 1.0 : 0.0;
    // Bit 3 clears the record, so calls also run with no record at all.
    if (state & 8)
        media::NowPlayingInfoCenter::shared().setNowPlayingInfo(std::nullopt);
    else
        media::NowPlayingInfoCenter::shared().setNowPlayingInfo(info);
    media::MprisService& service = media::MprisService::shared();
    service.refresh();

    GBytes* bytes = g_bytes_new(data, size);
    // Passing FALSE for trusted leaves GLib to check the bytes' form; the sunk reference is
    // released at the end.
    GVariant* args = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
    g_bytes_unref(bytes);
    if (call.isProperty) {
        (void)service.setProperty(call.interface, call.member, args);
    } else {
        (void)service.call(call.interface, call.member, args);
        // SetPosition with the current track's id, so that the checks past it are reached.
        if (std::string(call.member) == "SetPosition" && g_variant_is_of_type(args, G_VARIANT_TYPE("(ox)"))) {
            // The fuzzed position is kept and only the path is replaced by the current track's, so
            // the input decides the range checks.
            gint64 position = 0;
            g_variant_get_child(args, 1, "x", &position);
            GVariant* own = g_variant_ref_sink(g_variant_new("(ox)", service.trackId().c_str(), position));
            (void)service.call(call.interface, call.member, own);
            g_variant_unref(own);
        }
    }
    // Exercises the getters on whatever state the call left; each returned reference is released.
    for (const char* name : {"PlaybackStatus", "Metadata", "Position", "Rate", "MinimumRate", "CanSeek"})
        if (GVariant* v = service.property("org.mpris.MediaPlayer2.Player", name)) g_variant_unref(v);
    g_variant_unref(args);
    return 0;
}
