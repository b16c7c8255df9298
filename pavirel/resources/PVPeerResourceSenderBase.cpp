/*
 * Runs a sender's transmission loop on a detached thread: the loop asks the subclass for each
 * message, lets it pace the sending, sends to the peer and reports each send back. The loop stops
 * on cancel, on running out of messages, on a gone peer, on pacing or on a full socket. Pacing
 * relaunches it later from the main queue, and a full socket holds the message until the peer can
 * send again. running_, completion_ and token_ are guarded by mutex_, and cancel waits on stopped_
 * until the loop has cleared running_.
 */
#include "pavirel/resources/PVPeerResourceSenderBase.h"

#include <future>
#include <thread>

#include "pavirel/databus/DBTypes.h"
#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVUTLogger.h"
#include "platform/dispatch/Activity.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

PVPeerResourceSenderBase::PVPeerResourceSenderBase(std::shared_ptr<DBPeer> peer) : peer_(std::move(peer)) {
    PVAssertCondition(peer_ != nullptr, "Must have non-nil peer", "PVPeerResourceSenderBase", 1);
}

PVPeerResourceSenderBase::~PVPeerResourceSenderBase() {
    fnd::NotificationCenter::defaultCenter().removeObserver(token_);
}

void PVPeerResourceSenderBase::setCompletionBlock(Completion c) {
    std::lock_guard lock(mutex_);
    completion_ = std::move(c);
}

std::string PVPeerResourceSenderBase::description() const {
    return fnd::format("<%s %s %p>", className().c_str(), peer_->description().c_str(),
                       static_cast<const void*>(this));
}

void PVPeerResourceSenderBase::setRunning(bool running) {
    std::lock_guard lock(mutex_);
    running_.store(running);
    if (!running) stopped_.notify_all();
}

void PVPeerResourceSenderBase::start() {
    launch(true);
}

void PVPeerResourceSenderBase::launch(bool fresh) {
    {
        std::lock_guard lock(mutex_);
        // A launch while a loop runs is ignored. start clears cancellation, while relaunches after
        // pacing or a pause pass fresh false and so never revive a cancelled sender.
        if (running_.load()) return;
        if (fresh)
            cancelled_.store(false);
        else if (cancelled_.load())
            return;
        running_.store(true);
    }
    auto self = std::static_pointer_cast<PVPeerResourceSenderBase>(shared_from_this());
    // start() returns once the thread counts as activity, so a virtual clock never moves
    // between start() and the loop's first step.
    std::promise<void> begun;
    auto started = begun.get_future();
    // The thread holds a strong pointer, so the sender lives as long as its loop.
    std::thread([self, begun = std::move(begun)]() mutable {
        dispatch::ActivityScope activity;
        begun.set_value();
        self->transmissionLoop();
    }).detach();
    started.wait();
}

void PVPeerResourceSenderBase::cancel() {
    cancelled_.store(true);
    std::unique_lock lock(mutex_);
    fnd::NotificationCenter::defaultCenter().removeObserver(token_);
    token_.reset();
    // Blocks until the loop clears running_, so no loop is running when cancel returns; the
    // observer of a paused send is removed first.
    stopped_.wait(lock, [&] { return !running_.load(); });
}

void PVPeerResourceSenderBase::finish(std::optional<fnd::Error> error) {
    // running_ is cleared before the completion is queued, which ends cancel's wait; a cancel that
    // arrives before the main queue runs the block suppresses the completion. The completion is
    // copied under the lock and called outside it.
    setRunning(false);
    auto self = std::static_pointer_cast<PVPeerResourceSenderBase>(shared_from_this());
    dispatch::Queue::main().async([self, error = std::move(error)] {
        if (self->cancelled_.load()) return;
        Completion c;
        {
            std::lock_guard lock(self->mutex_);
            c = self->completion_;
        }
        if (c) c(error);
    });
}

void PVPeerResourceSenderBase::transmissionLoop() {
    while (true) {
        if (cancelled_.load()) return setRunning(false);
        auto message = nextMessage();
        // No message means the subclass has nothing left, and the sender completes without an
        // error.
        if (!message) return finish(std::nullopt);
        if (const double wait = waitBeforeSending(message->size()); wait > 0) {
            // Paced: the same position is built again when the loop restarts (a request
            // may have moved it meanwhile).
            setRunning(false);
            auto self = std::static_pointer_cast<PVPeerResourceSenderBase>(shared_from_this());
            dispatch::Queue::main().after(wait, [self] { self->launch(false); });
            return;
        }
        const int32_t status = DBPeerSendMessage(*peer_, message->data(), message->size());
        // A full socket stops the loop and hands the unsent message to pause on the main queue.
        if (status == kDBSendStatusNoSpace) {
            setRunning(false);
            auto self = std::static_pointer_cast<PVPeerResourceSenderBase>(shared_from_this());
            dispatch::Queue::main().async(
                [self, held = std::move(*message)]() mutable { self->pause(std::move(held)); });
            return;
        }
        // A vanished peer ends the sender with an error. Any other status that isn't a plain send
        // is logged, but the message still counts as sent.
        if (status == kPVSendStatusPeerGone)
            return finish(
                fnd::Error("NSOSStatusErrorDomain", kPVSendStatusPeerGone, "The peer disconnected"));
        if (status != kDBSendStatusSent)
            PVLog(1, "%s: Received status %d (%x) when sending to peer %s", description().c_str(), status,
                  unsigned(status), peer_->description().c_str());
        didSendMessage();
        if (cancelled_.load()) return setRunning(false);
    }
}

void PVPeerResourceSenderBase::resendAndRestart(const std::vector<uint8_t>& held) {
    const int32_t status = DBPeerSendMessage(*peer_, held.data(), held.size());
    if (status != kDBSendStatusSent)
        PVLog(1, "%s: Received status %d (%x) when sending to peer %s after pause", description().c_str(),
              status, unsigned(status), peer_->description().c_str());
    // Restarts without clearing cancellation, after one attempt at the held message whose failure
    // is only logged.
    launch(false);
}

void PVPeerResourceSenderBase::pause(std::vector<uint8_t> held) {
    if (cancelled_.load()) return;
    // Resends at once if space has come back; otherwise waits for this peer's can-send
    // notification. Its handler removes its own observer before resending, so the held message
    // goes out once.
    if (peer_->hasSocketSendSpace()) return resendAndRestart(held);
    std::weak_ptr<PVPeerResourceSenderBase> weak =
        std::static_pointer_cast<PVPeerResourceSenderBase>(shared_from_this());
    std::lock_guard lock(mutex_);
    token_ = fnd::NotificationCenter::defaultCenter().addObserver(
        kDBPeerCanSendNotification, peer_.get(), [weak, held](const fnd::Notification&) {
            auto self = weak.lock();
            if (!self || self->cancelled_.load() || !self->peer_->hasSocketSendSpace()) return;
            {
                std::lock_guard lock(self->mutex_);
                fnd::NotificationCenter::defaultCenter().removeObserver(self->token_);
                self->token_.reset();
            }
            self->resendAndRestart(held);
        });
}
