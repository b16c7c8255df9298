/*
 * Instantiates another app's audio unit for one hosting request and delivers the unit, or an
 * error, through a completion on the main thread. Inter-app nodes are created on a shared serial
 * queue by a blocking call bounded by kInstantiationLimit. An optional main-thread watchdog timer,
 * shortened once the peer reports itself present, detects a stalled node and starts recovery: ask
 * the peer app to exit, wake it by hosting it again if that request goes unanswered, then host
 * afresh. Extension types skip all of this and answer straight from the platform callback.
 * First-attempt results pass through finishIAAInstantiation and completeWithBlock, which own retry
 * counting, the final state and the at-most-once flag. Recovery results pass through a Recovery
 * record whose done flag lets only one of several racing paths answer.
 */
#include "pavirel/ports/PVAudioUnitLoader.h"

#include <mutex>

#include "pavirel/util/PVUTKeyValueObserver.h"
#include "platform/audio/Component.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Assert.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"

namespace {

void loaderLog(const std::string& message) {
    fnd::log(message);
}

// Gives log lines a readable placeholder when no error is present.
std::string loaderErrorText(const std::optional<fnd::Error>& error) {
    return error ? error->localizedDescription() : std::string("(null)");
}

// Wraps a raw platform status in the OSStatus domain, so completeWithBlock and
// finishIAAInstantiation can test domain and code alike for every failure.
fnd::Error loaderStatusError(int64_t status) {
    return fnd::Error(fnd::kOSStatusErrorDomain, status);
}

}  // namespace

// The cells one node instantiation shares between the hosting queue and the main thread
// (touched on the main thread only).
struct PVAudioUnitLoader::IAACells {
    // Set when this attempt's watchdog has started recovery; finishIAAInstantiation then drops the
    // attempt's own error, because the recovery's completion answers instead.
    bool terminationStarted = false;
    // The watchdog armed by armTimeout; compared with iaaTimeout_ so the loader-wide handle is
    // cleared only while it still refers to this attempt's timer.
    dispatch::TimerSource timer;
    // Presence observer waiting for the peer to appear before the shorter timeout is armed;
    // removePresenceObserver nulls it, which the callback checks so it acts at most once.
    std::shared_ptr<PVUTKeyValueObserver> observer;
};

// One recovery's flags and its completion (main thread, except `done`, which the hosting
// queue reads).
struct PVAudioUnitLoader::Recovery {
    // The wrapper built in timeoutFired, which routes the recovery result into completeWithBlock,
    // or disposes of it once the loader is gone.
    Completion completion;
    // Set by wokeUp; from then on recoveryInstantiated refuses error results, leaving the answer
    // to the second exit attempt.
    bool woke = false;
    // Set just before the completion runs, so the racing wake and re-host paths answer at most
    // once; atomic because the hosting queue reads it before retrying.
    std::atomic<bool> done{false};
    // Set when the peer became present during a wake-up; hostToWake then answers an error at once
    // instead of waiting kTerminationDelay.
    bool seenPresent = false;
    std::shared_ptr<PVUTKeyValueObserver> observer;
};

dispatch::Queue PVAudioUnitLoader::interAppAudioQueue() {
    // A function-local static is initialised once, even under concurrent first calls; every loader
    // shares this serial queue, so node instantiations never overlap.
    static const dispatch::Queue queue = dispatch::Queue::serial("es.pavir.hosting");
    return queue;
}

bool PVAudioUnitLoader::isRemoteType(uint32_t type) {
    return audio::OtherAppComponents::isRemoteType(type);
}

// The peer may be null; peerName, timeoutFired and the presence paths check it before use.
PVAudioUnitLoader::PVAudioUnitLoader(const audio::ComponentDescription& description,
                                     std::shared_ptr<PVPeer> peer)
    : peer_(std::move(peer)), description_(description) {
    LK_ASSERT(description.type != 0, "Invalid component description");
}

PVAudioUnitLoader::~PVAudioUnitLoader() {
    // Stops the watchdog and the presence registration the loader still holds, so neither outlives
    // it.
    if (iaaTimeout_) iaaTimeout_.cancel();
    if (peerPresenceObserver_) PVUTKeyValueObserver::removeObserver(peerPresenceObserver_);
}

void PVAudioUnitLoader::setState(int32_t state) {
    // The store is bracketed by willChange/didChange so key-value observers of "state" see the
    // change; valueForKey supplies the value they read.
    willChange("state");
    state_.store(state);
    didChange("state");
}

fnd::Value PVAudioUnitLoader::valueForKey(const std::string& key) const {
    // Exposes state and retryCount to key-value coding; any other key falls through to the base
    // object.
    if (key == "state") return fnd::Value(int64_t(state_.load()));
    if (key == "retryCount") return fnd::Value(int64_t(retryCount_));
    return fnd::Object::valueForKey(key);
}

void PVAudioUnitLoader::requestPeerExit(const std::string& message, ErrorBlock response) {
    if (peer_) peer_->requestExitWithMessage(message, std::move(response));
}

bool PVAudioUnitLoader::applicationIsActive() const {
    return ui::Application::shared().state() == ui::Application::State::Active;
}

void PVAudioUnitLoader::disposeAudioUnit(PVHostedAudioUnit& unit) {
    PVHostedAudioUnitDispose(unit);
}

// Clears the caller's slot, and also the loader-wide handle when it holds the same observer, so
// cancel or the destructor never removes it a second time; an empty slot makes repeated calls
// harmless.
void PVAudioUnitLoader::removePresenceObserver(std::shared_ptr<PVUTKeyValueObserver>& observer) {
    if (!observer) return;
    PVUTKeyValueObserver::removeObserver(observer);
    if (peerPresenceObserver_ == observer) peerPresenceObserver_ = nullptr;
    observer = nullptr;
}

// Also re-entered by scheduleRetry with the same completion, so a retry takes the same path as a
// first request.
void PVAudioUnitLoader::beginInstantiationWithCompletionBlock(Completion completion) {
    loaderLog(fnd::format("Queuing host of audio unit for %s", peerName().c_str()));
    if (isRemoteType(description_.type))
        beginIAAInstantiationWithCompletionBlock(std::move(completion));
    else
        beginAUInstantiationWithCompletionBlock(std::move(completion));
}

void PVAudioUnitLoader::cancel() {
    // State goes first: pending timers, retries and completeWithBlock all check for Cancelled and
    // then dispose of whatever arrives.
    setState(PVAudioUnitLoaderStateCancelled);
    if (peerPresenceObserver_) {
        PVUTKeyValueObserver::removeObserver(peerPresenceObserver_);
        peerPresenceObserver_ = nullptr;
    }
    if (iaaTimeout_) {
        iaaTimeout_.cancel();
        iaaTimeout_ = dispatch::TimerSource();
    }
}

// ------------------------------------------------------------------ instantiation

PVHostedAudioUnit PVAudioUnitLoader::instantiateLoggingOutcome(std::optional<fnd::Error>* error) {
    // error must be non-null, since it is dereferenced right after; the first host and the wake-up
    // host both go through here.
    PVHostedAudioUnit unit = instantiateIAAWithError(error);
    if (*error)
        loaderLog(
            fnd::format("Error instantiating %s: %s", peerName().c_str(), loaderErrorText(*error).c_str()));
    else
        loaderLog(fnd::format("Finished instantiating %s", peerName().c_str()));
    return unit;
}

PVHostedAudioUnit PVAudioUnitLoader::instantiateIAAWithError(std::optional<fnd::Error>* error) {
    // A missing component yields componentNotFound, which completeWithBlock treats as final, with
    // no retry.
    const audio::Component* component = audio::Component::find(description_);
    if (!component) {
        if (error) *error = loaderStatusError(audio::status::componentNotFound);
        return {};
    }
    // The platform answers on a thread of its own; a stuck app may never answer, so the
    // wait is bounded and a late instance is let go of by whoever finds it abandoned.
    struct Wait {
        std::mutex mutex;
        dispatch::Semaphore done;
        std::shared_ptr<audio::Unit> unit;
        audio::Status status = audio::status::ok;
        bool answered = false;
        bool abandoned = false;
    };
    // Held by shared pointer so a callback arriving after this function returned still finds valid
    // memory.
    auto wait = std::make_shared<Wait>();
    const auto request = audio::OtherAppComponents::instantiate(
        component, 0, [wait](std::shared_ptr<audio::Unit> unit, audio::Status st) {
            std::unique_lock<std::mutex> lock(wait->mutex);
            if (wait->abandoned) {
                lock.unlock();
                if (unit) unit->uninitialize();  // nobody will receive it
                return;
            }
            wait->unit = std::move(unit);
            wait->status = st;
            wait->answered = true;
            // Unlocked before signalling, so the woken waiter can take the mutex at once.
            lock.unlock();
            wait->done.signal();
        });
    const bool signalled = wait->done.wait(kInstantiationLimit);
    // Rechecks answered under the lock: a result stored between the wait timing out and this point
    // is kept, not thrown away. Example: the wait gives up at 20 s, the callback stores a unit a
    // moment later, answered is true, and the status check below runs.
    std::lock_guard<std::mutex> guard(wait->mutex);
    if (!signalled && !wait->answered) {
        wait->abandoned = true;
        // Its connection is closed now: a stuck app that goes on would otherwise serve this
        // host nobody waits for first, and refuse the next request (a recovery's) as busy.
        request->cancel();
        // kInstantiationTimedOut is grouped with not-found in completeWithBlock, so a timed-out
        // node fails for good instead of being retried.
        if (error)
            *error = fnd::Error(fnd::kOSStatusErrorDomain, kInstantiationTimedOut, "Instantiation timed out");
        return {};
    }
    if (wait->status != audio::status::ok || !wait->unit) {
        // An ok status without a unit is reported as status -1.
        if (error) *error = loaderStatusError(wait->status != audio::status::ok ? wait->status : -1);
        return {};
    }
    // Inter-app units fill the second slot and leave the extension slot null.
    return PVHostedAudioUnit{PVHostedAudioUnitTypeIAA, std::move(wait->unit), nullptr};
}

void PVAudioUnitLoader::beginIAAInstantiationWithCompletionBlock(Completion completion) {
    auto me = self();
    interAppAudioQueue().async([me, completion] {
        loaderLog(fnd::format("Hosting IAA audio unit for %s", me->peerName().c_str()));
        // Fresh cells per attempt, shared by the main-thread watchdog and this attempt's finish.
        auto cells = std::make_shared<IAACells>();
        // Without attemptRecovery_, no watchdog is armed and only the instantiation limit bounds
        // the wait.
        if (me->attemptRecovery_) {
            dispatch::Queue::main().async([me, cells, completion] {
                // No peer, or a peer already present, gets the long timeout now; otherwise the
                // short timeout is armed only once the peer becomes present.
                if (!me->peer_ || me->peer_->present()) {
                    me->armTimeout(cells, kRecoveryTimeout, completion);
                    return;
                }
                std::weak_ptr<PVAudioUnitLoader> weak = me;
                std::weak_ptr<IAACells> weakCells = cells;
                cells->observer = PVUTKeyValueObserver::addObserverOfObject(
                    me->peer_, "present", fnd::ObservingOptions::None,
                    [weak, weakCells, completion](const auto&) {
                        auto loader = weak.lock();
                        auto c = weakCells.lock();
                        // The non-null observer check makes the callback act once, and not at all
                        // after finishIAAInstantiation removed it.
                        if (!loader || !c || !loader->peer_->present() || !c->observer) return;
                        loader->removePresenceObserver(c->observer);
                        loader->armTimeout(c, kPresenceTimeout, completion);
                    });
                // Also stored loader-wide so cancel can remove it.
                me->peerPresenceObserver_ = cells->observer;
            });
        }
        std::optional<fnd::Error> error;
        PVHostedAudioUnit unit = me->instantiateLoggingOutcome(&error);
        // Synchronous, so the hosting queue stays blocked until this attempt's bookkeeping is done
        // on the main thread; this also keeps the by-reference captures of unit and error valid.
        dispatch::Queue::main().sync(
            [&] { me->finishIAAInstantiation(cells, std::move(unit), error, completion); });
    });
}

void PVAudioUnitLoader::armTimeout(const std::shared_ptr<IAACells>& cells, double seconds,
                                   Completion completion) {
    // Runs on the main queue; weak captures let a pending timer outlive neither the loader nor the
    // cells.
    dispatch::TimerSource timer(dispatch::Queue::main());
    std::weak_ptr<PVAudioUnitLoader> weak = self();
    std::weak_ptr<IAACells> weakCells = cells;
    timer.setHandler([weak, weakCells, completion] {
        auto loader = weak.lock();
        auto c = weakCells.lock();
        if (loader && c) loader->timeoutFired(c, completion);
    });
    timer.schedule(seconds, 1.0, 0.1);
    timer.start();
    // Stored in the cells so the finish can tell the timer is its own, and loader-wide so cancel
    // can stop it; a later arm replaces the loader-wide copy.
    cells->timer = timer;
    iaaTimeout_ = timer;
}

void PVAudioUnitLoader::timeoutFired(const std::shared_ptr<IAACells>& cells, Completion completion) {
    // Cancels and clears the timer first, so the handler takes effect only once.
    if (cells->timer) cells->timer.cancel();
    if (iaaTimeout_ == cells->timer) iaaTimeout_ = dispatch::TimerSource();
    cells->timer = dispatch::TimerSource();
    if (state_.load() == PVAudioUnitLoaderStateCancelled) return;
    loaderLog(fnd::format("Detected likely IAA timeout error condition for %s", peerName().c_str()));
    // Recovery runs only while this app is active and the peer permits termination; otherwise the
    // state becomes Failed and the attempt's own outcome still answers.
    if (applicationIsActive() && !(peer_ && peer_->preventTermination())) {
        // Marks the attempt, so its later error is ignored; a successful original unit still
        // completes through finishIAAInstantiation.
        cells->terminationStarted = true;
        std::weak_ptr<PVAudioUnitLoader> weak = self();
        terminatePeerAndRetryWithCompletionBlock(
            [weak, completion](PVHostedAudioUnit unit, const std::optional<fnd::Error>& error) {
                if (auto loader = weak.lock())
                    loader->completeWithBlock(completion, std::move(unit), error);
                else
                    PVHostedAudioUnitDispose(unit);
            });
        return;
    }
    // The instantiation's own outcome still comes, bounded by kInstantiationLimit.
    setState(PVAudioUnitLoaderStateFailed);
}

void PVAudioUnitLoader::finishIAAInstantiation(const std::shared_ptr<IAACells>& cells, PVHostedAudioUnit unit,
                                               const std::optional<fnd::Error>& error,
                                               Completion completion) {
    // The outcome has arrived, so the presence wait and the watchdog are no longer needed.
    removePresenceObserver(cells->observer);
    if (cells->timer) {
        cells->timer.cancel();
        if (iaaTimeout_ == cells->timer) iaaTimeout_ = dispatch::TimerSource();
        cells->timer = dispatch::TimerSource();
    }
    if (error && cells->terminationStarted) {
        loaderLog(fnd::format("Saw original timeout error for %s (%s, ignoring)", peerName().c_str(),
                              error->localizedDescription().c_str()));
        return;
    }
    // Too-many-instances retries after one second while retryCount_ <= kMaximumRetries. Example:
    // at 9 it retries and becomes 10; the next such error reaches completeWithBlock, where 10 > 9
    // makes it final.
    if (error && error->domain() == fnd::kOSStatusErrorDomain &&
        error->code() == audio::status::tooManyInstances && retryCount_ <= kMaximumRetries) {
        ++retryCount_;
        scheduleRetry(kTooManyInstancesRetryDelay, std::move(completion));
        return;
    }
    completeWithBlock(completion, std::move(unit), error);
}

void PVAudioUnitLoader::scheduleRetry(double delay, Completion completion) {
    auto me = self();
    // The strong capture keeps the loader alive until the delay runs; Cancelled or Terminating
    // skips the retry.
    dispatch::Queue::main().after(delay, [me, completion] {
        const int32_t s = me->state_.load();
        if (s == PVAudioUnitLoaderStateCancelled || s == PVAudioUnitLoaderStateTerminating) return;
        me->beginInstantiationWithCompletionBlock(completion);
    });
}

void PVAudioUnitLoader::beginAUInstantiationWithCompletionBlock(Completion completion) {
    // Extensions have no hosting queue, watchdog or retries, and they answer the completion
    // directly, leaving calledCompletionBlock_ and state unchanged.
    loaderLog(fnd::format("Hosting AUv3 audio unit for %s", peerName().c_str()));
    auto me = self();
    audio::OtherAppComponents::instantiateExtension(
        description_, 0, [me, completion](std::shared_ptr<audio::AudioUnitV3> unit, audio::Status st) {
            dispatch::Queue::main().async([me, completion, unit, st] {
                if (st != audio::status::ok || !unit) {
                    const fnd::Error error = loaderStatusError(st != audio::status::ok ? st : -1);
                    loaderLog(fnd::format("Error instantiating AUv3 %s: %s", me->peerName().c_str(),
                                          error.localizedDescription().c_str()));
                    completion({}, error);
                    return;
                }
                loaderLog(fnd::format("Finished instantiating AUv3 %s", me->peerName().c_str()));
                completion(PVHostedAudioUnit{PVHostedAudioUnitTypeAUv3, nullptr, unit}, std::nullopt);
            });
        });
}

// ------------------------------------------------------------------ answering

void PVAudioUnitLoader::completeWithBlock(const Completion& completion, PVHostedAudioUnit unit,
                                          const std::optional<fnd::Error>& error) {
    // The single answer point for the first attempt and for recovery; a result arriving after an
    // answer or a cancel is disposed of.
    if (calledCompletionBlock_ || state_.load() == PVAudioUnitLoaderStateCancelled) {
        // Nobody will receive this result: the request was answered or given up.
        if (!unit.empty())
            loaderLog(
                fnd::format("Discarding instantiated audio unit for %s as loader has already completed with "
                            "state %d",
                            peerName().c_str(), int(state_.load())));
        else if (error)
            loaderLog(fnd::format("Ignoring host error for %s (%s), as already completed operation",
                                  peerName().c_str(), error->localizedDescription().c_str()));
        PVHostedAudioUnitDispose(unit);
        return;
    }
    if (error) {
        // Not-found and timed-out errors are never retried.
        const bool notFound =
            error->domain() == fnd::kOSStatusErrorDomain &&
            (error->code() == audio::status::componentNotFound || error->code() == kInstantiationTimedOut);
        // An error while the peer is being restarted is answered at once: a retry would
        // not run while terminating, and the request would stay unanswered.
        const bool final =
            notFound || retryCount_ > kMaximumRetries || state_.load() == PVAudioUnitLoaderStateTerminating;
        if (final) {
            loaderLog(fnd::format("Error encountered when hosting %s: %s", peerName().c_str(),
                                  error->localizedDescription().c_str()));
            PVHostedAudioUnitDispose(unit);
            calledCompletionBlock_ = true;
            setState(PVAudioUnitLoaderStateFailed);
            completion({}, error);
            return;
        }
        loaderLog(fnd::format("Retrying hosting %s, as we got error: %s", peerName().c_str(),
                              error->localizedDescription().c_str()));
        // Any partial unit is disposed of before the short kRetryDelay retry restarts from
        // beginInstantiationWithCompletionBlock.
        PVHostedAudioUnitDispose(unit);
        ++retryCount_;
        scheduleRetry(kRetryDelay, completion);
        return;
    }
    loaderLog(fnd::format("Instantiated %s", peerName().c_str()));
    // The flag is set before the completion runs, so any result arriving afterwards is discarded.
    calledCompletionBlock_ = true;
    setState(PVAudioUnitLoaderStateLoaded);
    completion(std::move(unit), std::nullopt);
}

// ------------------------------------------------------------------ recovery

void PVAudioUnitLoader::terminatePeerAndRetryWithCompletionBlock(Completion completion) {
    // Terminating first, so every stillTerminating guard below sees it; a cancel in between stops
    // each step.
    setState(PVAudioUnitLoaderStateTerminating);
    loaderLog(fnd::format("Requesting termination of %s to attempt recovery", peerName().c_str()));
    auto recovery = std::make_shared<Recovery>();
    recovery->completion = std::move(completion);
    auto me = self();
    // No error means the peer acknowledged: re-host after kTerminationDelay. An error means no
    // answer: wake the peer by hosting it.
    requestPeerExit(kExitMessage, [me, recovery](const std::optional<fnd::Error>& error) {
        if (!me->stillTerminating()) return;
        if (!error) {
            loaderLog(fnd::format("Termination acknowledged by %s", me->peerName().c_str()));
            interAppAudioQueue().after(kTerminationDelay, [me, recovery] {
                if (!me->stillTerminating()) return;
                std::optional<fnd::Error> e;
                PVHostedAudioUnit unit = me->instantiateIAAWithError(&e);
                if (e)
                    loaderLog(fnd::format("Error instantiating %s after termination: %s",
                                          me->peerName().c_str(), e->localizedDescription().c_str()));
                else
                    loaderLog(
                        fnd::format("Finished instantiating %s after termination", me->peerName().c_str()));
                // The result travels to the main thread, where the completion wrapper hands it to
                // completeWithBlock; while Terminating, an error there is final.
                dispatch::Queue::main().async(
                    [recovery, unit, e]() mutable { recovery->completion(std::move(unit), e); });
            });
            return;
        }
        loaderLog(fnd::format("Trying to wake %s, as termination request timed out", me->peerName().c_str()));
        me->attemptToWakePeer(recovery);
    });
}

void PVAudioUnitLoader::attemptToWakePeer(const std::shared_ptr<Recovery>& recovery) {
    loaderLog(fnd::format("Hosting %s again to cause wakeup for termination request", peerName().c_str()));
    auto me = self();
    std::weak_ptr<Recovery> weakRecovery = recovery;
    if (peer_) {
        // When the peer shows up, it is marked present, the observer is dropped, and after
        // kTerminationDelay wokeUp sends the exit request again.
        recovery->observer = PVUTKeyValueObserver::addObserverOfObject(
            peer_, "present", fnd::ObservingOptions::None, [me, weakRecovery](const auto&) {
                auto r = weakRecovery.lock();
                if (!r || !r->observer) return;
                r->seenPresent = true;
                me->removePresenceObserver(r->observer);
                if (!me->stillTerminating()) return;
                loaderLog(fnd::format("%s has woken up for termination request", me->peerName().c_str()));
                dispatch::Queue::main().after(kTerminationDelay, [me, r] {
                    if (me->stillTerminating()) me->wokeUp(r);
                });
            });
        // Loader-wide, so cancel can remove it.
        peerPresenceObserver_ = recovery->observer;
    }
    // Runs in parallel with the presence wait; the wake host itself blocks the hosting queue for
    // up to kInstantiationLimit.
    interAppAudioQueue().async([me, recovery] { me->hostToWake(recovery); });
}

void PVAudioUnitLoader::hostToWake(const std::shared_ptr<Recovery>& recovery) {
    auto me = self();
    loaderLog(fnd::format("Re-hosting audio unit for %s to wake it up", me->peerName().c_str()));
    std::optional<fnd::Error> error;
    PVHostedAudioUnit unit = me->instantiateLoggingOutcome(&error);
    dispatch::Queue::main().async([me, recovery, unit, error]() mutable {
        // A state change or an earlier answer makes this host's unit unwanted.
        if (!me->stillTerminating() || me->calledCompletionBlock_) {
            me->removePresenceObserver(recovery->observer);
            if (!unit.empty())
                loaderLog(
                    fnd::format("Discarding instantiated audio unit for %s as loader has changed state "
                                "(to %d)",
                                me->peerName().c_str(), int(me->state_.load())));
            PVHostedAudioUnitDispose(unit);
            return;
        }
        // A successful wake host is the answer itself: the peer is usable without a restart.
        if (!error) {
            loaderLog(fnd::format("%s successfully hosted during termination request wakeup",
                                  me->peerName().c_str()));
            me->removePresenceObserver(recovery->observer);
            me->recoveryInstantiated(recovery, std::move(unit), std::nullopt);
            return;
        }
        // The node is held by another host: it is the app answering, so the wake-up is
        // tried again a second later, within the retries, as a first request would be.
        if (error->domain() == fnd::kOSStatusErrorDomain &&
            error->code() == audio::status::tooManyInstances && me->retryCount_ <= kMaximumRetries &&
            !recovery->done.load()) {
            ++me->retryCount_;
            loaderLog(
                fnd::format("Retrying wakeup host of %s, as it is hosted elsewhere", me->peerName().c_str()));
            interAppAudioQueue().after(kTooManyInstancesRetryDelay, [me, recovery] {
                if (me->stillTerminating() && !recovery->done.load()) me->hostToWake(recovery);
            });
            return;
        }
        // The peer did appear, so there is no reason to wait before reporting the error.
        if (recovery->seenPresent) {
            me->recoveryInstantiated(recovery, {}, error);
            return;
        }
        // Otherwise waits kTerminationDelay to give the presence observer a last chance before
        // reporting the error.
        dispatch::Queue::main().after(kTerminationDelay, [me, recovery, error] {
            me->removePresenceObserver(recovery->observer);
            if (!me->stillTerminating()) return;
            if (!recovery->seenPresent)
                loaderLog(
                    fnd::format("%s never woke up to receive termination request", me->peerName().c_str()));
            me->recoveryInstantiated(recovery, {}, error);
        });
    });
}

void PVAudioUnitLoader::recoveryInstantiated(const std::shared_ptr<Recovery>& recovery,
                                             PVHostedAudioUnit unit, const std::optional<fnd::Error>& error) {
    // Accepts a result only while terminating, only once, and after a wake-up only a success.
    // Example: woke true with an error goes to disposal, leaving the answer to wokeUp's second
    // attempt.
    if (stillTerminating() && (!error || !recovery->woke) && !recovery->done.load()) {
        recovery->done.store(true);
        recovery->completion(std::move(unit), error);
        return;
    }
    PVHostedAudioUnitDispose(unit);
}

void PVAudioUnitLoader::wokeUp(const std::shared_ptr<Recovery>& recovery) {
    recovery->woke = true;
    loaderLog(fnd::format("%s woke up for termination request", peerName().c_str()));
    if (!stillTerminating()) {
        loaderLog(fnd::format(
            "Stopping second attempt at termination and rehost of %s as state has changed (to %d)",
            peerName().c_str(), int(state_.load())));
        return;
    }
    auto me = self();
    // The response error is ignored: acknowledged or not, the node is hosted again after
    // kTerminationDelay.
    requestPeerExit(kExitMessage, [me, recovery](const std::optional<fnd::Error>&) {
        if (recovery->done.load()) return;
        loaderLog(fnd::format("Termination second attempt acknowledged by %s", me->peerName().c_str()));
        interAppAudioQueue().after(kTerminationDelay, [me, recovery] {
            // done is checked at each hop, because hostToWake may have answered in the meantime.
            if (recovery->done.load() || !me->stillTerminating()) return;
            std::optional<fnd::Error> e;
            PVHostedAudioUnit unit = me->instantiateIAAWithError(&e);
            if (e)
                loaderLog(fnd::format("Error instantiating %s after termination: %s", me->peerName().c_str(),
                                      e->localizedDescription().c_str()));
            else
                loaderLog(fnd::format("Finished instantiating %s after termination", me->peerName().c_str()));
            dispatch::Queue::main().async([me, recovery, unit, e]() mutable {
                if (recovery->done.load() || !me->stillTerminating()) {
                    loaderLog("Already completed instantiation, ingoring");
                    PVHostedAudioUnitDispose(unit);
                    return;
                }
                // Set before the call, so no racing path can answer as well.
                recovery->done.store(true);
                recovery->completion(std::move(unit), e);
            });
        });
    });
}
