#pragma once
// VDPPromise — a one-shot container for the outcome of asynchronous work: it starts
// pending and settles once, fulfilled with a resolution (nil allowed) or rejected with an
// error. Observers and chained blocks always run later, on the dispatch queue given with
// them (or the class's default queue, the main queue), never inside the call that adds
// them, and exactly one of an observer's two callbacks runs, once.
//
// Rules every operation follows:
//  - a fulfilment with an error is a rejection;
//  - a chained block settles the new promise by what it returns: a value fulfils, an
//    error rejects, a promise is followed; an outcome no block handles passes through;
//  - only the first settlement counts; later ones are ignored.
//
// Every pending promise (and every piece of promise work queued) is counted in one
// process-wide dispatch group, so a test can wait until no promise work is left.
//
// Thread safety: every method may be called from any thread. Blocks never run under a
// promise's lock.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/Group.h"
#include "platform/dispatch/Queue.h"
#include "ruzoduve/promises/VDPResolution.h"

class VDPPromise : public fnd::Object {
    struct Tag {};

  public:
    using Ptr = std::shared_ptr<VDPPromise>;
    using FulfillCallback = std::function<void(const VDPResolution& value)>;
    using RejectCallback = std::function<void(const fnd::Error& error)>;
    using ChainedFulfill = std::function<VDPResolution(const VDPResolution& value)>;
    using ChainedReject = std::function<VDPResolution(const fnd::Error& error)>;
    enum State : int64_t { Pending = 0, Fulfilled = 1, Rejected = 2 };

    // Errors the operations make themselves: domain kErrorDomain, no user info.
    static constexpr const char* kErrorDomain = "com.vodade.VDPPromises.Error";
    enum ErrorCode : int64_t { TimedOut = 1, ValidationFailure = 2 };

    // --- class side ---------------------------------------------------------------------
    static dispatch::Queue defaultDispatchQueue();
    static void setDefaultDispatchQueue(dispatch::Queue queue);
    static const dispatch::Group& dispatchGroup();

    static Ptr pendingPromise();
    // Rejected when the resolution is an error, else fulfilled with it (a promise is kept
    // as the value, not followed). Does not count in the dispatch group.
    static Ptr resolvedWith(VDPResolution resolution);

    VDPPromise(Tag, bool pending);
    ~VDPPromise() override;

    // --- settling -------------------------------------------------------------------------
    // An error resolution rejects. A promise resolution is stored as the value.
    void fulfill(VDPResolution value);
    void reject(fnd::Error error);
    // Rejection with any resolution: anything but an error is a programming error; the
    // resolution itself is thrown (catch it as a VDPResolution) and the promise stays as
    // it was.
    void reject(const VDPResolution& error);

    bool isPending() const;
    bool isFulfilled() const;
    bool isRejected() const;
    VDPResolution value() const;
    fnd::Error error() const;  // empty unless rejected
    State state() const;

    // Kept alive until settlement; ignored once settled.
    void addPendingObject(std::shared_ptr<void> object);
    size_t pendingObjectCount() const;

    // Both callbacks required. Exactly one runs, once, posted to `queue` in the group.
    void observe(const dispatch::Queue& queue, FulfillCallback fulfill, RejectCallback reject);
    // The promise settled by what the blocks return (either may be empty: the outcome
    // passes through).
    Ptr chain(const dispatch::Queue& queue, ChainedFulfill fulfill, ChainedReject reject);

    std::string description() const;

    // --- operations (VDPPromiseOperations.cpp) -----------------------------------------
    // Each exists with an explicit queue and without one; the latter takes the default
    // queue at the moment of the call.
    using Resolver = std::function<void(VDPResolution)>;
    using Rejecter = std::function<void(fnd::Error)>;
    using AsyncWork = std::function<void(Resolver fulfill, Rejecter reject)>;
    using DoWork = std::function<VDPResolution()>;
    using RetryCondition = std::function<bool(int64_t remaining, const fnd::Error& error)>;
    using Items = std::vector<VDPResolution>;

    static Ptr all(Items items);
    static Ptr all(const dispatch::Queue& queue, Items items);
    static Ptr any(Items items);
    static Ptr any(const dispatch::Queue& queue, Items items);
    static Ptr race(Items items);
    static Ptr race(const dispatch::Queue& queue, Items items);
    static Ptr async(AsyncWork work);
    static Ptr async(const dispatch::Queue& queue, AsyncWork work);
    static Ptr doWork(DoWork work);
    static Ptr doWork(const dispatch::Queue& queue, DoWork work);
    // Runs `work` at most attempts + 1 times, `delay` seconds apart, while `condition`
    // (when given) agrees. Defaults: one more attempt, one second later.
    static Ptr retry(DoWork work);
    static Ptr retry(const dispatch::Queue& queue, DoWork work);
    static Ptr retry(int64_t attempts, DoWork work);
    static Ptr retry(const dispatch::Queue& queue, int64_t attempts, DoWork work);
    static Ptr retry(int64_t attempts, double delay, RetryCondition condition, DoWork work);
    static Ptr retry(const dispatch::Queue& queue, int64_t attempts, double delay, RetryCondition condition,
                     DoWork work);

    // Completion-handler adapters: `work` gets a handler; its first call settles.
    template <typename... Args>
    using WrapWork = std::function<void(std::function<void(Args...)> handler)>;
#define VDP_WRAP(name, ...)                                                           \
    static Ptr name(WrapWork<__VA_ARGS__> work);                                      \
    static Ptr name(const dispatch::Queue& queue, WrapWork<__VA_ARGS__> work);        \
    static Ptr name##On(const dispatch::Queue& queue, WrapWork<__VA_ARGS__> work) {   \
        return name(queue, std::move(work));                                          \
    }
    VDP_WRAP(wrapCompletion)
    VDP_WRAP(wrapObjectCompletion, VDPResolution)
    VDP_WRAP(wrapErrorCompletion, std::optional<fnd::Error>)
    VDP_WRAP(wrapObjectOrErrorCompletion, VDPResolution, std::optional<fnd::Error>)
    VDP_WRAP(wrapErrorOrObjectCompletion, std::optional<fnd::Error>, VDPResolution)
    VDP_WRAP(wrap2ObjectsOrErrorCompletion, VDPResolution, VDPResolution, std::optional<fnd::Error>)
    VDP_WRAP(wrapBoolCompletion, bool)
    VDP_WRAP(wrapBoolOrErrorCompletion, bool, std::optional<fnd::Error>)
    VDP_WRAP(wrapIntegerCompletion, int64_t)
    VDP_WRAP(wrapIntegerOrErrorCompletion, int64_t, std::optional<fnd::Error>)
    VDP_WRAP(wrapDoubleCompletion, double)
    VDP_WRAP(wrapDoubleOrErrorCompletion, double, std::optional<fnd::Error>)
#undef VDP_WRAP

    Ptr then(ChainedFulfill block);
    Ptr then(const dispatch::Queue& queue, ChainedFulfill block);
    // Runs the block on rejection; the outcome is unchanged.
    Ptr catchError(RejectCallback block);
    Ptr catchError(const dispatch::Queue& queue, RejectCallback block);
    Ptr recover(ChainedReject block);
    Ptr recover(const dispatch::Queue& queue, ChainedReject block);
    Ptr always(std::function<void()> block);
    Ptr always(const dispatch::Queue& queue, std::function<void()> block);
    Ptr validate(std::function<bool(const VDPResolution&)> predicate);
    Ptr validate(const dispatch::Queue& queue, std::function<bool(const VDPResolution&)> predicate);
    // Fulfilment `interval` seconds after this one's; a rejection passes at once.
    Ptr delay(double interval);
    Ptr delay(const dispatch::Queue& queue, double interval);
    // Rejected with TimedOut when this one has not settled `interval` seconds after the call.
    Ptr timeout(double interval);
    Ptr timeout(const dispatch::Queue& queue, double interval);
    using Combine = std::function<VDPResolution(const VDPResolution& partial, const VDPResolution& item)>;
    Ptr reduce(Items items, Combine combine);
    Ptr reduce(const dispatch::Queue& queue, Items items, Combine combine);

    // --- the dotted forms ----------------------------------------------------------------
    // Named as a caller of the block-returning properties knows them, each a chainable
    // call returning the promise: VDPPromise::resolved(x)->thenOn(q, f)->catchOn(q, g).
    // "…On" takes the queue first; the plain names are the operations above.
    static Ptr pending() { return pendingPromise(); }
    static Ptr resolved(VDPResolution resolution) { return resolvedWith(std::move(resolution)); }
    static Ptr allOn(const dispatch::Queue& queue, Items items) { return all(queue, std::move(items)); }
    static Ptr anyOn(const dispatch::Queue& queue, Items items) { return any(queue, std::move(items)); }
    static Ptr raceOn(const dispatch::Queue& queue, Items items) { return race(queue, std::move(items)); }
    static Ptr asyncOn(const dispatch::Queue& queue, AsyncWork work) { return async(queue, std::move(work)); }
    static Ptr doOn(const dispatch::Queue& queue, DoWork work) { return doWork(queue, std::move(work)); }
    static Ptr retryOn(const dispatch::Queue& queue, DoWork work) { return retry(queue, std::move(work)); }
    static Ptr retryAgain(int64_t attempts, double delay, RetryCondition condition, DoWork work) {
        return retry(attempts, delay, std::move(condition), std::move(work));
    }
    static Ptr retryAgainOn(const dispatch::Queue& queue, int64_t attempts, double delay, RetryCondition condition,
                            DoWork work) {
        return retry(queue, attempts, delay, std::move(condition), std::move(work));
    }
    Ptr thenOn(const dispatch::Queue& queue, ChainedFulfill block) { return then(queue, std::move(block)); }
    Ptr catchOn(const dispatch::Queue& queue, RejectCallback block) { return catchError(queue, std::move(block)); }
    Ptr recoverOn(const dispatch::Queue& queue, ChainedReject block) { return recover(queue, std::move(block)); }
    Ptr alwaysOn(const dispatch::Queue& queue, std::function<void()> block) { return always(queue, std::move(block)); }
    Ptr validateOn(const dispatch::Queue& queue, std::function<bool(const VDPResolution&)> predicate) {
        return validate(queue, std::move(predicate));
    }
    Ptr delayOn(const dispatch::Queue& queue, double interval) { return delay(queue, interval); }
    Ptr timeoutOn(const dispatch::Queue& queue, double interval) { return timeout(queue, interval); }
    Ptr reduceOn(const dispatch::Queue& queue, Items items, Combine combine) {
        return reduce(queue, std::move(items), std::move(combine));
    }

    // For each settled promise of `promises`, its value (null value for nil) or its error.
    // A pending one is a programming error (fatal assertion).
    static Items combineValuesAndErrors(const std::vector<Ptr>& promises);

  private:
    void settle(State state, VDPResolution resolution);
    // Fulfils with `x`, or, when `x` is a promise, follows it (observed on `queue`).
    void resolveFollowing(const dispatch::Queue& queue, VDPResolution x);

    mutable std::recursive_mutex lock_;
    State state_ = Pending;
    std::unique_ptr<std::vector<std::shared_ptr<void>>> pendingObjects_;
    VDPResolution value_;
    fnd::Error error_;
    std::unique_ptr<std::vector<std::function<void(State, const VDPResolution&)>>> observers_;
    bool countedInGroup_ = false;
};
