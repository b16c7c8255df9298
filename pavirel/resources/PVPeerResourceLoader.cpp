/*
 * Downloads one resource from one peer over the bus, or reads a copy from the bundle's
 * ResourceCache folder when there is one. start registers as receive delegate and requests from
 * segment 0. Each incoming segment is filtered on the delivering thread and then handled on the
 * main queue by segmentArrived, which passes data to the data block in index order, re-requests
 * after a gap, and ends the load on the last segment, a not-found count or an oversized transfer.
 * A timeout, rearmed by each accepted segment, re-requests until the retries run out, while a
 * progress timer extrapolates progress from a rate shared by all loaders.
 */
#include "pavirel/resources/PVPeerResourceLoader.h"

#include <algorithm>
#include <cmath>

#include "pavirel/resources/PVResourceFileName.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVRejectionLog.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace {
// The last measured rate in bytes per second, written by any loader; atomic because loaders on any
// thread may use it.
std::atomic<uint64_t> gSharedRate{500};
constexpr double kProgressInterval = 0.01;

// The request lines of every loader: one per peer per interval, and no more than the
// limit's share in all, however many peers are asked at once (made once, never freed:
// loaders on any thread write to it until the process ends).
PVRejectionLog& PVPeerResourceLoaderRequestLines() {
    static auto* lines = new PVRejectionLog;
    return *lines;
}
}  // namespace

uint64_t PVPeerResourceLoader::sharedRate() {
    return gSharedRate.load();
}
void PVPeerResourceLoader::setSharedRate(uint64_t rate) {
    gSharedRate.store(rate);
}

std::shared_ptr<PVPeerResourceLoader> PVPeerResourceLoader::make(std::shared_ptr<DBPeer> peer,
                                                                 uint32_t resourceID,
                                                                 std::shared_ptr<DBLocalEndpoint> endpoint) {
    return std::make_shared<PVPeerResourceLoader>(std::move(peer), resourceID, std::move(endpoint));
}

PVPeerResourceLoader::PVPeerResourceLoader(std::shared_ptr<DBPeer> peer, uint32_t resourceID,
                                           std::shared_ptr<DBLocalEndpoint> endpoint)
    : peer_(std::move(peer)), resourceID_(resourceID), endpoint_(std::move(endpoint)) {}

PVPeerResourceLoader::~PVPeerResourceLoader() {
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
    timeout_.cancel();
    progressTimer_.cancel();
}

std::weak_ptr<PVPeerResourceLoader> PVPeerResourceLoader::weakSelf() {
    return std::static_pointer_cast<PVPeerResourceLoader>(shared_from_this());
}

std::string PVPeerResourceLoader::mainBundleImageFilePath(const DBPeer& peer, uint32_t resourceID) {
    return fnd::Bundle::main().resourcePath() + "/ResourceCache/" +
           PVResourceFileName(peer.name(), resourceID);
}

// Reports 1 whenever the bundle holds a copy, even before start, because such a load never
// downloads.
float PVPeerResourceLoader::progress() const {
    if (peer_ && fnd::FileManager::defaultManager().fileExists(mainBundleImageFilePath(*peer_, resourceID_)))
        return 1;
    return progress_;
}

// Fails without reading when there is no data block or no file. On success the bytes reach the
// data block at once on the calling thread, while the completion is posted to the main queue, so
// the data always comes first.
bool PVPeerResourceLoader::couldLoadResourceFromMainBundle() {
    const std::string path = mainBundleImageFilePath(*peer_, resourceID_);
    auto& fm = fnd::FileManager::defaultManager();
    if (!dataBlock_ || !fm.fileExists(path)) return false;
    auto bytes = fm.contentsOfFile(path, 16u << 20);
    if (!bytes.ok()) return false;
    dataBlock_(*bytes);
    auto weak = weakSelf();
    dispatch::Queue::main().async([weak] {
        if (auto self = weak.lock()) self->end(std::nullopt);
    });
    return true;
}

void PVPeerResourceLoader::start() {
    PVAssertCondition(dataBlock_ && completion_, "Must have dataBlock and completionBlock",
                      "PVPeerResourceLoader", 1);
    // A bundle copy ends the load here: no delegate, no timeout and no request.
    if (couldLoadResourceFromMainBundle()) return;
    running_.store(true);
    retryCount_ = kRetries;
    scheduleTimeout();
    // The delegate is registered before the request goes out, so an early answer is not missed.
    if (endpoint_)
        endpoint_->addReceiveDelegate(std::static_pointer_cast<PVPeerResourceLoader>(shared_from_this()));
    expectedSegment_ = 0;
    sendRequestStartingWithSegment(0);
}

void PVPeerResourceLoader::cancel() {
    // Does nothing for a load that is not running. Clearing running_ makes queued segments and a
    // pending timeout do nothing, and the completion is not called.
    if (!running_.load()) return;
    progress_ = 0;
    timeout_.cancel();
    unregister();
    running_.store(false);
    progressTimer_.cancel();
}

void PVPeerResourceLoader::unregister() {
    if (endpoint_) endpoint_->removeReceiveDelegate(this);
}

void PVPeerResourceLoader::sendRequestStartingWithSegment(uint32_t segment) {
    // Only a request from segment 0 resets progress; a retry from a later segment keeps the
    // current estimate.
    if (segment == 0) resetProgress();
    // Request lines are logged only above debug level 1, and through the shared limiter, so at
    // most one per peer per interval.
    if (!PVDebugLevelIsAtMost(1)) {
        const std::string line = fnd::format("(Requesting resource with ID: %u (PV002730))", resourceID_);
        if (auto text = PVPeerResourceLoaderRequestLines().admit(peer_->description(), "request", line))
            PVLogMessage(1, *text);
    }
    const auto request = PVWriteResourceRequest(resourceID_, segment);
    DBPeerSendMessage(*peer_, request.data(), request.size());
}

void PVPeerResourceLoader::scheduleTimeout() {
    timeout_.cancel();
    auto weak = weakSelf();
    // The timer holds only a weak pointer, so the timeout of a destroyed loader does nothing.
    timeout_ = dispatch::Queue::main().after(kTimeout, [weak] {
        if (auto self = weak.lock()) self->timeoutFired();
    });
}

void PVPeerResourceLoader::timeoutFired() {
    timeout_ = {};
    // Set even when idle; it marks a re-request as outstanding, so a gap seen afterwards sends no
    // second one.
    awaitingRetry_ = true;
    if (!running_.load()) return;
    // Post-decrement: with kRetries 10, timeouts re-request while the count goes from 10 down to
    // 1, and the eleventh timeout ends the load with error 0.
    const int64_t taken = retryCount_--;
    if (taken > 0) {
        sendRequestStartingWithSegment(expectedSegment_);
        scheduleTimeout();
        return;
    }
    report("Timed out getting resource", fnd::format("Timed out getting resource <%ld> from %s",
                                                     long(resourceID_), peer_->description().c_str()));
    unregister();
    end(fnd::Error(kPVPeerResourceLoaderErrorDomain, 0, "Timed out"));
}

void PVPeerResourceLoader::report(const char* reason, const std::string& line) const {
    // With an endpoint the line goes through its limiter of refused input; without one it is
    // logged at error level every time.
    if (endpoint_)
        endpoint_->refusedInputLog().report(peer_->description(), reason, line);
    else
        fnd::log(fnd::LogLevel::Error, line);
}

void PVPeerResourceLoader::end(std::optional<fnd::Error> error) {
    running_.store(false);
    timeout_.cancel();
    timeout_ = {};
    // The completion is copied before the call, so it stays alive even if the callback replaces
    // completion_.
    auto completion = completion_;
    if (completion) completion(error);
}

void PVPeerResourceLoader::endpoint(DBLocalEndpoint&, const uint8_t* bytes, uint64_t length,
                                    const std::shared_ptr<DBPeer>& from) {
    // Cheap checks come before parsing: the wrong peer, a message shorter than
    // kPVResourceSegmentOverhead, or an idle loader drops it.
    if (from.get() != peer_.get() || length < kPVResourceSegmentOverhead || !running_.load()) return;
    if (PVMessageGetType(bytes, length) != PVMessageTypeResourceSegment) return;
    auto segment = PVReadResourceSegment(PVBytes(bytes, size_t(length)));
    if (!segment) {
        segment.logFailure(from->description(), endpoint_ ? &endpoint_->refusedInputLog() : nullptr);
        return;
    }
    // Segments of other resources from the same peer belong to other loaders.
    if (segment->resourceID != resourceID_) return;
    auto weak = weakSelf();
    // The lambda runs after this call returns, so it carries its own copy of the payload; posting
    // to the main queue keeps segments in arrival order.
    dispatch::Queue::main().async(
        [weak, id = segment->resourceID, count = segment->segmentCount, index = segment->segmentIndex,
         data = std::vector<uint8_t>(segment->data.begin(), segment->data.end())]() mutable {
            if (auto self = weak.lock()) self->segmentArrived(id, count, index, std::move(data));
        });
}

void PVPeerResourceLoader::segmentArrived(uint32_t id, uint32_t count, uint32_t index,
                                          std::vector<uint8_t> data) {
    if (!running_.load() || id != resourceID_) return;
    // Progress bookkeeping.
    const uint64_t d = data.size();
    bytesReceived_ += d;
    // The total is guessed from the first segment as count times its size and fixed to the bytes
    // actually received when the last index arrives. Example: a first segment of 1000 bytes with
    // count 5 predicts 5000.
    if (index == 0)
        expectedBytes_ = uint64_t(count) * d;
    else if (count > 0 && index == count - 1)
        expectedBytes_ = bytesReceived_;
    const double now = dispatch::Clock::now();
    const double elapsed = now - lastByte_;
    // The rate is this segment's bytes over the time since the previous one or since the reset; a
    // zero elapsed time or a zero rate leaves the shared rate unchanged.
    if (elapsed > 0) {
        const uint64_t rate = uint64_t(double(d) / elapsed);
        if (rate > 0) setSharedRate(rate);
    }
    const uint64_t rate = sharedRate();
    const uint64_t remaining = expectedBytes_ > bytesReceived_ ? expectedBytes_ - bytesReceived_ : 0;
    // Remaining time is remaining bytes over rate. Example: 3000 bytes left at 1500 bytes per
    // second gives 2 s.
    if (rate > 0) restDuration_ = float(double(remaining) / double(rate));
    lastByte_ = now;

    // A count of 0 is the peer's not-found answer; the bookkeeping above has run, but no data is
    // passed on.
    if (count == 0) {
        unregister();
        progressTimer_.cancel();
        report("Resource not found", fnd::format("Resource <%ld> not found for %s", long(resourceID_),
                                                 peer_->description().c_str()));
        end(fnd::Error(kPVPeerResourceLoaderErrorDomain, 1, "Resource not found"));
        return;
    }
    // Images are small; a peer that announces or sends more than the cap is refused rather
    // than filling memory.
    if (uint64_t(count) * d > kMaxResourceBytes || bytesReceived_ > kMaxResourceBytes + d) {
        // Refused when count times this segment's size exceeds the cap, or when the received total
        // exceeds it by more than this segment's size.
        unregister();
        progressTimer_.cancel();
        report("Resource too large", fnd::format("Resource <%ld> from %s is too large", long(resourceID_),
                                                 peer_->description().c_str()));
        end(fnd::Error(kPVPeerResourceLoaderErrorDomain, 2, "Resource too large"));
        return;
    }
    // Duplicates of segments already taken are ignored.
    if (index < expectedSegment_) return;
    // A gap triggers one re-request from the expected segment; until an in-order segment clears
    // awaitingRetry_, further retries come only from the timeout.
    if (index > expectedSegment_) {
        if (!awaitingRetry_) {
            awaitingRetry_ = true;
            sendRequestStartingWithSegment(expectedSegment_);
        }
        return;
    }
    awaitingRetry_ = false;
    // Each in-order segment rearms the timeout, so the limit applies to silence between segments,
    // not to the whole load.
    scheduleTimeout();
    if (dataBlock_) dataBlock_(data);
    if (index == count - 1) {
        unregister();
        end(std::nullopt);
        updateProgress();
        return;
    }
    expectedSegment_ = index + 1;
}

void PVPeerResourceLoader::resetProgress() {
    progressTimer_.cancel();
    progress_ = 0;
    // Before any segment the size is guessed: 20000 bytes for ID 1 and 5000 otherwise; at the
    // default rate of 500 this gives 40 s and 10 s.
    expectedBytes_ = resourceID_ == 1 ? 20000 : 5000;
    bytesReceived_ = 0;
    const uint64_t rate = sharedRate();
    restDuration_ = rate > 0 ? double(expectedBytes_ / rate) : 0;
    lastUpdate_ = lastByte_ = dispatch::Clock::now();
    scheduleProgressTick();
}

void PVPeerResourceLoader::scheduleProgressTick() {
    auto weak = weakSelf();
    // Ticks keep rescheduling while time remains; updateProgress cancels the timer once the
    // remaining time reaches 0.
    progressTimer_ = dispatch::Queue::main().after(kProgressInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->updateProgress();
        if (self->restDuration_ > 0) self->scheduleProgressTick();
    });
}

void PVPeerResourceLoader::updateProgress() {
    if (restDuration_ <= 0) {
        progress_ = 1;
        progressTimer_.cancel();
        return;
    }
    const double now = dispatch::Clock::now();
    const double t = now - lastUpdate_;
    lastUpdate_ = now;
    // Each tick closes the fraction t/restDuration_ of the progress still missing. Example: at 0.4
    // with 2 s left, a 0.5 s tick gives 0.4 + 0.25 × 0.6 = 0.55, with 1.5 s left.
    progress_ = float(std::min(1.0, progress_ + (t / restDuration_) * (1 - progress_)));
    restDuration_ = std::max(0.0, restDuration_ - t);
}
