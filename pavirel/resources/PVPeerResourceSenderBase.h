#pragma once
// PVPeerResourceSenderBase — pushes a series of datagrams to one peer from a thread of its
// own. Subclasses build the datagrams (nextMessage) and hear which one went out
// (didSendMessage).
//
// What a caller may rely on:
// - start() runs one transmission loop on a new thread (nothing while one runs); cancel()
//   stops it after the current datagram and returns once the loop has ended (any thread
//   but the loop's own). A cancelled sender never reports completion.
// - When the peer's socket buffer is full (-1233) the loop ends; on the main queue the held
//   datagram is sent again once the peer reports space ("DBPeerCanSendNotification") and
//   the loop restarts from the same position.
// - Before each datagram the loop asks waitBeforeSending(): a wait above 0 ends the loop
//   and, on the main queue after that many seconds (dispatch clock), the loop restarts
//   from the same position unless the sender was cancelled meanwhile.
// - The completion runs once on the main queue: no error when the datagrams ran out,
//   domain NSOSStatusErrorDomain code -1234 "The peer disconnected" when the peer is gone.
// - The loop counts as activity for the virtual clock, so tests see a settled transfer.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pavirel/databus/DBPeer.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Object.h"

inline constexpr int32_t kPVSendStatusPeerGone = -1234;

class PVPeerResourceSenderBase : public fnd::Object {
  public:
    using Completion = std::function<void(const std::optional<fnd::Error>&)>;

    explicit PVPeerResourceSenderBase(std::shared_ptr<DBPeer> peer);
    ~PVPeerResourceSenderBase() override;

    void start();
    void cancel();
    bool isRunning() const { return running_.load(); }
    bool isCancelled() const { return cancelled_.load(); }

    const std::shared_ptr<DBPeer>& peer() const { return peer_; }
    void setCompletionBlock(Completion c);
    std::string description() const;

  protected:
    // The next complete datagram, or nullopt when the transfer is done.
    virtual std::optional<std::vector<uint8_t>> nextMessage() = 0;
    // The datagram returned last has been handed to the socket.
    virtual void didSendMessage() = 0;
    // Seconds to wait before a datagram of `bytes` goes out (0: send it now). Any thread.
    virtual double waitBeforeSending(size_t /*bytes*/) { return 0; }

  private:
    // Starts the loop; a restart (`fresh` false) does nothing once the sender is cancelled.
    void launch(bool fresh);
    void transmissionLoop();
    void finish(std::optional<fnd::Error> error);
    void pause(std::vector<uint8_t> held);
    void resendAndRestart(const std::vector<uint8_t>& held);
    void setRunning(bool running);

    std::shared_ptr<DBPeer> peer_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> running_{false};
    mutable std::mutex mutex_;  // completion_, token_, running_ waits
    std::condition_variable stopped_;
    Completion completion_;
    fnd::NotificationCenter::Token token_;
};
