#pragma once
// PVAudioUnitLoader — instantiates another app's audio unit for one hosting request: an
// inter-app node (remote types 'aurg', 'auri', 'aurx', 'aurm') on the shared serial queue
// "es.pavir.hosting", one instantiation at a time, or an audio unit extension (any other
// type). Transient failures are retried; a node that does not answer while this app is
// active is recovered by asking its app over the bus to quit, waking it when the request
// goes unanswered, and hosting it again (a wake-up refused because another host holds the
// node is retried like a first request).
//
// A caller may rely on:
// - the completion runs on the main thread, at most once, with a unit (then the caller
//   owns it) or an error; every result nobody receives is disposed of, never leaked;
// - a node instantiation never blocks the hosting queue for longer than
//   kInstantiationLimit: it then ends with the final error kInstantiationTimedOut
//   (state Failed), and an instance that arrives later is disposed of;
// - "state" is key-value observable and changes on the main thread: NotFinished while
//   hosting and retrying, Terminating while the peer app is being restarted, then Failed,
//   Cancelled or Loaded;
// - after cancel() no retry starts and the completion is not called.
//
// Everything except the hosting-queue work runs on the main thread.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pavirel/ports/PVHostedAudioUnit.h"
#include "pavirel/types/PVPeer.h"
#include "platform/audio/Types.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/foundation/Error.h"

class PVUTKeyValueObserver;

enum PVAudioUnitLoaderState : int32_t {
    PVAudioUnitLoaderStateNotFinished = 0,
    PVAudioUnitLoaderStateTerminating = 2,
    PVAudioUnitLoaderStateFailed = 3,
    PVAudioUnitLoaderStateCancelled = 4,
    PVAudioUnitLoaderStateLoaded = 5,
};

class PVAudioUnitLoader : public fnd::Object {
  public:
    using Completion = std::function<void(PVHostedAudioUnit unit, const std::optional<fnd::Error>& error)>;
    using ErrorBlock = PVPeer::ErrorBlock;

    static constexpr double kRecoveryTimeout = 15.0;  // a present peer's instantiation
    static constexpr double kPresenceTimeout = 3.0;   // after the peer became present
    static constexpr double kInstantiationLimit = 20.0;
    static constexpr double kTooManyInstancesRetryDelay = 1.0;
    static constexpr double kRetryDelay = 0.1;
    static constexpr double kTerminationDelay = 1.0;
    static constexpr int32_t kMaximumRetries = 9;  // retries allowed while retryCount <= this
    static constexpr int64_t kInstantiationTimedOut = -66754;
    static constexpr const char* kExitMessage = "Pavirel requesting restart due to IAA error";

    // The hosting queue "es.pavir.hosting", made once.
    static dispatch::Queue interAppAudioQueue();
    static bool isRemoteType(uint32_t type);

    // A component type of 0 is a programming error ("Invalid component description").
    PVAudioUnitLoader(const audio::ComponentDescription& description, std::shared_ptr<PVPeer> peer);
    ~PVAudioUnitLoader() override;

    void beginInstantiationWithCompletionBlock(Completion completion);
    void cancel();

    bool attemptRecovery() const { return attemptRecovery_; }
    void setAttemptRecovery(bool v) { attemptRecovery_ = v; }
    const std::shared_ptr<PVPeer>& peer() const { return peer_; }
    int32_t state() const { return state_.load(); }
    void setState(int32_t state);
    int32_t retryCount() const { return retryCount_; }
    bool calledCompletionBlock() const { return calledCompletionBlock_; }
    const audio::ComponentDescription& componentDescription() const { return description_; }
    const std::shared_ptr<PVUTKeyValueObserver>& peerPresenceObserver() const {
        return peerPresenceObserver_;
    }
    const dispatch::TimerSource& iaaTimeout() const { return iaaTimeout_; }

    fnd::Value valueForKey(const std::string& key) const override;

    // Synchronous node instantiation on the calling queue (the hosting queue).
    PVHostedAudioUnit instantiateIAAWithError(std::optional<fnd::Error>* error);
    // The same, logging how it ended (a first host and a wake-up host log alike).
    PVHostedAudioUnit instantiateLoggingOutcome(std::optional<fnd::Error>* error);
    static void disposeAudioUnit(PVHostedAudioUnit& unit);

  protected:
    // Asks the peer's app to quit; the response gets nothing when it acknowledged and an
    // error when the request went unanswered. Tests stand in for the bus here.
    virtual void requestPeerExit(const std::string& message, ErrorBlock response);
    // Whether this app is in the foreground (active).
    virtual bool applicationIsActive() const;

  private:
    struct Recovery;
    struct IAACells;
    std::shared_ptr<PVAudioUnitLoader> self() {
        return std::static_pointer_cast<PVAudioUnitLoader>(shared_from_this());
    }
    std::string peerName() const { return peer_ ? peer_->name() : std::string("(null)"); }
    void beginIAAInstantiationWithCompletionBlock(Completion completion);
    void beginAUInstantiationWithCompletionBlock(Completion completion);
    void armTimeout(const std::shared_ptr<IAACells>& cells, double seconds, Completion completion);
    void timeoutFired(const std::shared_ptr<IAACells>& cells, Completion completion);
    void finishIAAInstantiation(const std::shared_ptr<IAACells>& cells, PVHostedAudioUnit unit,
                                const std::optional<fnd::Error>& error, Completion completion);
    void scheduleRetry(double delay, Completion completion);
    void completeWithBlock(const Completion& completion, PVHostedAudioUnit unit,
                           const std::optional<fnd::Error>& error);
    void terminatePeerAndRetryWithCompletionBlock(Completion completion);
    void attemptToWakePeer(const std::shared_ptr<Recovery>& recovery);
    void hostToWake(const std::shared_ptr<Recovery>& recovery);  // on the hosting queue
    void wokeUp(const std::shared_ptr<Recovery>& recovery);
    void recoveryInstantiated(const std::shared_ptr<Recovery>& recovery, PVHostedAudioUnit unit,
                              const std::optional<fnd::Error>& error);
    void removePresenceObserver(std::shared_ptr<PVUTKeyValueObserver>& observer);
    bool stillTerminating() const { return state_.load() == PVAudioUnitLoaderStateTerminating; }

    bool attemptRecovery_ = false;
    bool calledCompletionBlock_ = false;
    std::atomic<int32_t> state_{PVAudioUnitLoaderStateNotFinished};
    int32_t retryCount_ = 0;
    std::shared_ptr<PVPeer> peer_;
    std::shared_ptr<PVUTKeyValueObserver> peerPresenceObserver_;
    dispatch::TimerSource iaaTimeout_;
    audio::ComponentDescription description_;
};
