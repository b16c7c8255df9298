#pragma once
// media::PlayerItem and media::Player — the picture of a movie for the video pane.
//
// The player has no clock of its own and never plays by itself: whoever owns the time
// (the player screen's 1/30-second timer, following the audio engine) asks it with
// seekToTime() for the picture at a time, as often as it likes. The work happens on a
// serial queue of the player's own, never on the caller's thread:
// - the latest time asked for wins: a request that arrives while an older one is being
//   decoded replaces it, and the decoder goes on from where it got to when it can;
// - tolerances before and after the time let the player keep the picture it has when
//   that picture's span meets [time - before, time + after];
// - small moves forward decode forward; backward and far moves seek to a key frame
//   (see VideoFrameReader);
// - pictures are converted (swscale) to the size the view asked for (setFrameSize) and
//   published as currentFrame(); observers hear about each new picture and about a change
//   of status on the main queue.
// A movie whose pictures do not decode ends in status Failed with the error; a caller
// shows no picture for it. Every method may be called from any thread; observers are
// added and removed on the main thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/media/Asset.h"
#include "platform/media/Time.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"

namespace media {

class VideoFrameReader;

class PlayerItem {
  public:
    static std::shared_ptr<PlayerItem> playerItemWithAsset(std::shared_ptr<Asset> asset) {
        return std::shared_ptr<PlayerItem>(new PlayerItem(std::move(asset)));
    }
    const std::shared_ptr<Asset>& asset() const { return asset_; }

  private:
    explicit PlayerItem(std::shared_ptr<Asset> asset) : asset_(std::move(asset)) {}
    std::shared_ptr<Asset> asset_;
};

// One converted picture: shown from `time` for `duration` seconds.
struct VideoFrame {
    ui::ImagePtr image;
    double time = 0;
    double duration = 0;
};

class Player : public std::enable_shared_from_this<Player> {
  public:
    enum class Status { Unknown, ReadyToPlay, Failed };
    struct Stats {
        int64_t requests = 0;     // seekToTime calls
        int64_t searches = 0;     // frame searches run (a request repeating the last one runs none)
        int64_t framesShown = 0;  // pictures converted and published
        int64_t keyFrameSeeks = 0;
        int64_t framesDecoded = 0;
        int64_t abandoned = 0;  // searches overtaken by a newer time
    };

    static std::shared_ptr<Player> playerWithPlayerItem(std::shared_ptr<PlayerItem> item);
    ~Player();
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    const std::shared_ptr<PlayerItem>& currentItem() const { return item_; }

    void seekToTime(Time time, Time toleranceBefore, Time toleranceAfter);
    void seekToTime(Time time) { seekToTime(time, Time::zero(), Time::zero()); }
    // The largest picture wanted, in pixels; the picture keeps its aspect ratio inside it.
    // 0 x 0 (the default) means the movie's own size. A change converts the current
    // picture again.
    void setFrameSize(int width, int height);

    VideoFrame currentFrame() const;
    Status status() const;
    std::optional<fnd::Error> error() const;
    // The picture's size as shown (pixels, aspect applied); zero until the movie is open.
    ui::Size presentationSize() const;
    Stats stats() const;

    // Observers run on the main queue after a new picture or a change of status.
    int addObserver(std::function<void()> observer);
    void removeObserver(int token);

  private:
    explicit Player(std::shared_ptr<PlayerItem> item);
    void schedule();
    void work();
    void fail(const fnd::Error& error);
    void notify();

    std::shared_ptr<PlayerItem> item_;
    dispatch::Queue queue_;

    mutable std::mutex mutex_;
    struct Request {
        double time = 0, before = 0, after = 0;
        int width = 0, height = 0;
    } request_;
    bool hasRequest_ = false;
    bool dirty_ = false;
    bool scheduled_ = false;
    VideoFrame frame_;
    Status status_ = Status::Unknown;
    std::optional<fnd::Error> error_;
    ui::Size presentationSize_;
    Stats stats_;
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> notifyPending_{false};

    // The queue's own.
    bool opened_ = false;
    std::unique_ptr<VideoFrameReader> reader_;
    double shownTime_ = -1;
    int shownWidth_ = 0, shownHeight_ = 0;

    // Main thread only.
    std::map<int, std::function<void()>> observers_;
    int nextToken_ = 1;
};

}  // namespace media
