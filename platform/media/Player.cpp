/*
 * Turns time requests from any thread into converted pictures on the player's own serial queue.
 * seekToTime and setFrameSize store the latest request under the mutex, mark it dirty and schedule
 * a run of work. work opens the reader on its first run, then loops until nothing is dirty: it
 * copies the request, searches for the frame, converts it to a fitted size and publishes it.
 * Observers hear of each result on the main queue through notify.
 */
#include "platform/media/Player.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/media/VideoFrameReader.h"

namespace media {

namespace {
constexpr int kMaxFrameSide = 4096;

// The size of a picture of aspect `aspect` inside a box (whole pixels, at least 1).
void fit(double aspect, int boxW, int boxH, int& w, int& h) {
    // A box wider than the picture is filled in height. Example: aspect 16/9 in a 64 x 64 box
    // takes the else branch, giving w = 64 and h = lround(64 / 1.778) = 36.
    if (double(boxW) / double(boxH) > aspect) {
        h = boxH;
        w = int(std::lround(boxH * aspect));
    } else {
        w = boxW;
        h = int(std::lround(boxW / aspect));
    }
    w = std::clamp(w, 1, kMaxFrameSide);
    h = std::clamp(h, 1, kMaxFrameSide);
}
}  // namespace

std::shared_ptr<Player> Player::playerWithPlayerItem(std::shared_ptr<PlayerItem> item) {
    return std::shared_ptr<Player>(new Player(std::move(item)));
}

Player::Player(std::shared_ptr<PlayerItem> item)
    : item_(std::move(item)), queue_(dispatch::Queue::serial("media.player")) {}

Player::~Player() = default;

void Player::seekToTime(Time time, Time toleranceBefore, Time toleranceAfter) {
    std::lock_guard lock(mutex_);
    ++stats_.requests;
    // An invalid time or tolerance counts as zero seconds.
    const double t = time.isValid() ? time.seconds() : 0.0;
    const double before = toleranceBefore.isValid() ? toleranceBefore.seconds() : 0.0;
    const double after = toleranceAfter.isValid() ? toleranceAfter.seconds() : 0.0;
    // The same request again (a paused song asks at every tick of the screen): the picture
    // it found, or the search still under way, answers it already.
    if (hasRequest_ && request_.time == t && request_.before == before && request_.after == after) return;
    request_.time = t;
    request_.before = before;
    request_.after = after;
    hasRequest_ = true;
    dirty_ = true;
    // The search running in work compares against this counter, so it ends as Abandoned and the
    // loop takes this request instead.
    generation_.fetch_add(1);
    schedule();
}

void Player::setFrameSize(int width, int height) {
    std::lock_guard lock(mutex_);
    width = std::max(0, width);
    height = std::max(0, height);
    if (request_.width == width && request_.height == height) return;
    request_.width = width;
    request_.height = height;
    // Before the first seek the size is only stored, for the first search to use.
    if (!hasRequest_) return;
    // The same time at another size: a search in progress goes on.
    dirty_ = true;
    schedule();
}

void Player::schedule() {
    // Called with the mutex held.
    if (scheduled_) return;
    // work clears this flag under the same mutex when it finds nothing dirty, so a request set in
    // between is never lost.
    scheduled_ = true;
    std::shared_ptr<Player> self = shared_from_this();
    queue_.async([self] { self->work(); });
}

VideoFrame Player::currentFrame() const {
    std::lock_guard lock(mutex_);
    return frame_;
}

Player::Status Player::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<fnd::Error> Player::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

ui::Size Player::presentationSize() const {
    std::lock_guard lock(mutex_);
    return presentationSize_;
}

Player::Stats Player::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

void Player::fail(const fnd::Error& error) {
    fnd::logf(fnd::LogLevel::Notice, "media.Player: no picture: %s", error.localizedDescription().c_str());
    // With the reader gone, each later pass of work's loop returns at once.
    reader_.reset();
    {
        std::lock_guard lock(mutex_);
        status_ = Status::Failed;
        error_ = error;
        frame_ = VideoFrame{};
    }
    notify();
}

void Player::work() {
    // opened_ and reader_ belong to the queue, so they need no lock.
    if (!opened_) {
        opened_ = true;
        auto opened =
            VideoFrameReader::open(item_ && item_->asset() ? item_->asset()->path() : std::string());
        if (!opened.ok()) {
            fail(opened.error());
        } else {
            reader_ = std::move(*opened);
            std::lock_guard lock(mutex_);
            status_ = Status::ReadyToPlay;
            // Width is height times display aspect: 180 pixels high at 16/9 gives 320 x 180.
            presentationSize_ = {std::round(reader_->height() * reader_->displayAspect()),
                                 double(reader_->height())};
        }
        if (reader_) notify();
    }
    for (;;) {
        Request req;
        uint64_t generation;
        {
            std::lock_guard lock(mutex_);
            // Nothing new, or no reader after a failure: clear both flags and end the run.
            if (!dirty_ || !reader_) {
                dirty_ = false;
                scheduled_ = false;
                return;
            }
            req = request_;
            dirty_ = false;
            generation = generation_.load();
        }
        {
            std::lock_guard lock(mutex_);
            ++stats_.searches;
        }
        auto found = reader_->frameAt(req.time, req.before, req.after,
                                      [&] { return generation_.load() != generation; });
        {
            std::lock_guard lock(mutex_);
            stats_.keyFrameSeeks = reader_->stats().keyFrameSeeks;
            stats_.framesDecoded = reader_->stats().framesDecoded;
        }
        if (!found.ok()) {
            // A newer time overtook this search; loop to take it up.
            if (found.error().code() == int64_t(VideoError::Abandoned)) {
                std::lock_guard lock(mutex_);
                ++stats_.abandoned;
                continue;
            }
            fail(found.error());
            continue;
        }
        int w = 0, h = 0;
        const double aspect = reader_->displayAspect();
        // With no size set, the movie's own shown size is used as the box.
        if (req.width > 0 && req.height > 0)
            fit(aspect, req.width, req.height, w, h);
        else
            fit(aspect, int(std::lround(reader_->height() * aspect)), reader_->height(), w, h);
        // The same frame at the same size is already published. shownTime_ starts at -1, so the
        // first frame found is always converted.
        if (found->time == shownTime_ && w == shownWidth_ && h == shownHeight_) continue;
        auto image = reader_->image(*found, w, h);
        if (!image.ok()) {
            fail(image.error());
            continue;
        }
        shownTime_ = found->time;
        shownWidth_ = w;
        shownHeight_ = h;
        {
            std::lock_guard lock(mutex_);
            frame_ = VideoFrame{*image, found->time, reader_->frameDuration()};
            ++stats_.framesShown;
        }
        notify();
    }
}

void Player::notify() {
    // One main-queue pass per burst of pictures: the screen draws the newest anyway.
    if (notifyPending_.exchange(true)) return;
    std::weak_ptr<Player> weak = weak_from_this();
    dispatch::Queue::main().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->notifyPending_.store(false);
        // Observers run from a copy, so one may add or remove observers while they are called.
        std::vector<std::function<void()>> observers;
        for (auto& [token, fn] : self->observers_) observers.push_back(fn);
        for (auto& fn : observers) fn();
    });
}

int Player::addObserver(std::function<void()> observer) {
    int token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void Player::removeObserver(int token) {
    observers_.erase(token);
}

}  // namespace media
