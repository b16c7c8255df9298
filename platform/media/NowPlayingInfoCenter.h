#pragma once
// media::NowPlayingInfoCenter — the platform's record of what the app is playing, for the
// desktop's media display: set by the app whenever the song, position or rate changes.
//
// What a caller may rely on:
// - setNowPlayingInfo() replaces the whole record (nullopt clears it) and posts
//   kNowPlayingInfoDidChangeNotification on the default centre, from the calling thread.
// - currentElapsedTime() is the elapsed time carried forward from the moment the record
//   was set at its playback rate, on the dispatch clock, bounded by [0, duration].
// - On the main thread, a record with a title also titles the desktop window
//   ("<title> — <artist>", or the title alone); clearing it restores "Larkspan".
// - Thread-safe.

#include <mutex>
#include <optional>
#include <utility>

#include "platform/media/NowPlayingInfo.h"

namespace media {

inline constexpr const char* kNowPlayingInfoDidChangeNotification = "media.NowPlayingInfoDidChange";

class NowPlayingInfoCenter {
public:
    static NowPlayingInfoCenter& shared();

    std::optional<NowPlayingInfo> nowPlayingInfo() const;
    // The record with the dispatch-clock time it was set at (what its elapsed time counts
    // from); tells a record set again from the one seen before, even with equal fields.
    std::pair<std::optional<NowPlayingInfo>, double> nowPlayingInfoWithTime() const;
    void setNowPlayingInfo(std::optional<NowPlayingInfo> info);

    // 0 without a record or without an elapsed time.
    double currentElapsedTime() const;
    // The window title the record stands for.
    static std::string windowTitle(const std::optional<NowPlayingInfo>& info);

private:
    NowPlayingInfoCenter() = default;
    mutable std::mutex mutex_;
    std::optional<NowPlayingInfo> info_;
    double setAt_ = 0;
};

}  // namespace media
