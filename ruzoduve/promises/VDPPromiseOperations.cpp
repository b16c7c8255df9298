// The operations built on the promise core: every one is a chain or an observation, so the
// core's rules (errors reject, promises are followed, delivery is asynchronous, the first
// settlement wins) hold for all of them.

#include <atomic>

#include "platform/foundation/Assert.h"
#include "ruzoduve/promises/VDPPromise.h"

using Ptr = VDPPromise::Ptr;

namespace {

fnd::Error promiseError(int64_t code) {
    return fnd::Error(VDPPromise::kErrorDomain, code, fnd::Dictionary{});
}

// Swaps a nil resolution for an explicit null value, so an array built from results keeps a slot
// for it. For example, a nil-fulfilled promise in `all` becomes `null` in the output array.
VDPResolution valueOrNull(const VDPResolution& v) {
    return v.isNil() ? VDPResolution(fnd::Value(nullptr)) : v;
}

}  // namespace

// --- creation ------------------------------------------------------------------------------

Ptr VDPPromise::async(AsyncWork work) {
    // The default queue is read now, at the call, not when the work later runs.
    return async(defaultDispatchQueue(), std::move(work));
}

// Creates a pending promise and schedules the work through the dispatch group, so the group counts
// it until it has run.
Ptr VDPPromise::async(const dispatch::Queue& queue, AsyncWork work) {
    auto p = pendingPromise();
    dispatchGroup().async(queue, [p, queue, work = std::move(work)] {
        // The resolver goes through `resolveFollowing`. A promise handed to it is followed, and an
        // error handed to it rejects, as the "async fulfil with error rejects" test expects.
        work([p, queue](VDPResolution x) { p->resolveFollowing(queue, std::move(x)); },
             [p](fnd::Error e) { p->reject(std::move(e)); });
    });
    return p;
}

Ptr VDPPromise::doWork(DoWork work) {
    return doWork(defaultDispatchQueue(), std::move(work));
}

Ptr VDPPromise::doWork(const dispatch::Queue& queue, DoWork work) {
    auto p = pendingPromise();
    // The work's return value is settled through `resolveFollowing`, so returning a promise makes
    // the result follow that promise.
    dispatchGroup().async(queue, [p, queue, work = std::move(work)] { p->resolveFollowing(queue, work()); });
    return p;
}

// --- combinators -------------------------------------------------------------------------

Ptr VDPPromise::all(Items items) {
    return all(defaultDispatchQueue(), std::move(items));
}

Ptr VDPPromise::all(const dispatch::Queue& queue, Items items) {
    // With no items, no observer would ever fire, so the result is fulfilled at once with an empty
    // array.
    if (items.empty()) return resolvedWith(VDPResolution(VDPResolution::Array{}));
    return async(queue, [queue, items = std::move(items)](Resolver fulfill, Rejecter reject) {
        auto promises = std::make_shared<std::vector<Ptr>>();
        for (const auto& item : items) {
            // A plain error item rejects at once, before any promise is observed. This holds even
            // when earlier items are pending, so `{pending, err(4)}` rejects with `err(4)`.
            if (item.isError()) {
                reject(item.error());
                return;
            }
            // Plain values are wrapped in already-fulfilled promises, so every slot can be read
            // the same way through `value()`.
            promises->push_back(item.isPromise() ? item.promise() : resolvedWith(item));
        }
        // Each promise delivers its fulfilment once, so counting them tells when every one
        // is fulfilled without walking the array at each delivery.
        auto fulfilled = std::make_shared<std::atomic<size_t>>(0);
        for (const auto& promise : *promises) {
            promise->observe(
                queue,
                [promises, fulfill, fulfilled](const VDPResolution&) {
                    // `fetch_add` returns the count before this delivery, so adding 1 gives the
                    // count including it. With 3 promises, only the delivery that sees 2 + 1 == 3
                    // builds the array.
                    if (fulfilled->fetch_add(1) + 1 != promises->size()) return;
                    VDPResolution::Array values;
                    values.reserve(promises->size());
                    // Every promise is fulfilled by this point because the count reached the size.
                    // Each value is read in item order, not in delivery order.
                    for (const auto& q : *promises) values.push_back(valueOrNull(q->value()));
                    fulfill(VDPResolution(std::move(values)));
                },
                [reject](const fnd::Error& e) { reject(e); });
        }
    });
}

// Requires every promise to be settled, which the assert checks. Fulfilled promises map to their
// value (nil becomes null) and rejected ones to their error, in the same order as the input.
VDPPromise::Items VDPPromise::combineValuesAndErrors(const std::vector<Ptr>& promises) {
    Items out;
    out.reserve(promises.size());
    for (const auto& p : promises) {
        LK_ASSERT(!p->isPending(), "!promise.isPending");
        out.push_back(p->isFulfilled() ? valueOrNull(p->value()) : VDPResolution(p->error()));
    }
    return out;
}

Ptr VDPPromise::any(Items items) {
    return any(defaultDispatchQueue(), std::move(items));
}

Ptr VDPPromise::any(const dispatch::Queue& queue, Items items) {
    // Same empty-input rule as `all`: nothing would ever be observed.
    if (items.empty()) return resolvedWith(VDPResolution(VDPResolution::Array{}));
    return async(queue, [queue, items = std::move(items)](Resolver fulfill, Rejecter reject) {
        auto promises = std::make_shared<std::vector<Ptr>>();
        for (const auto& item : items)
            promises->push_back(item.isPromise() ? item.promise() : resolvedWith(item));
        // Rescans every promise on each delivery. The result waits until none is pending, because
        // delivery is asynchronous and the delivering promise is already settled when its callback
        // runs.
        auto anyPending = [promises] {
            for (const auto& q : *promises)
                if (q->isPending()) return true;
            return false;
        };
        for (const auto& promise : *promises) {
            promise->observe(
                queue,
                [promises, fulfill, anyPending](const VDPResolution&) {
                    // When the last pending item fulfils, the result holds values and errors side
                    // by side. For example, `{err(1), 2}` gives `[err(1), 2]`.
                    if (!anyPending()) fulfill(VDPResolution(combineValuesAndErrors(*promises)));
                },
                [promises, fulfill, reject, anyPending](const fnd::Error& e) {
                    // Rejects only if no item fulfilled, and then with this error, which is the
                    // last one delivered. If b rejects first and a rejects later, the result
                    // carries a's error. Duplicate fulfils from other callbacks are ignored
                    // because the first settlement wins.
                    if (anyPending()) return;
                    for (const auto& q : *promises) {
                        if (q->isFulfilled()) {
                            fulfill(VDPResolution(combineValuesAndErrors(*promises)));
                            return;
                        }
                    }
                    reject(e);
                });
        }
    });
}

Ptr VDPPromise::race(Items items) {
    return race(defaultDispatchQueue(), std::move(items));
}

Ptr VDPPromise::race(const dispatch::Queue& queue, Items items) {
    return async(queue, [queue, items = std::move(items)](Resolver fulfill, Rejecter reject) {
        // Any non-promise item settles the result at once, before promises are observed, even if
        // it is listed after pending ones.
        for (const auto& item : items) {
            if (!item.isPromise()) {
                fulfill(item);
                return;
            }
        }
        // Every promise is observed and the first delivery wins. With no items, nothing settles
        // and the result stays pending.
        for (const auto& item : items)
            item.promise()->observe(
                queue, [fulfill](const VDPResolution& v) { fulfill(v); },
                [reject](const fnd::Error& e) { reject(e); });
    });
}

// --- retry -------------------------------------------------------------------------------

namespace {

// Shared by an attempt and its scheduled retries. It stays alive only through the shared pointers
// that observers and timers capture, so no caller needs to hold it.
struct RetryState : std::enable_shared_from_this<RetryState> {
    Ptr result;
    dispatch::Queue queue;
    double delay = 1.0;
    VDPPromise::RetryCondition condition;
    VDPPromise::DoWork work;

    // Runs the work synchronously on the current thread. A returned promise is waited on, with its
    // rejection turned into an error resolution; any other result is handled at once.
    void attempt(int64_t remaining) {
        VDPResolution x = work();
        auto self = shared_from_this();
        auto handle = [self, remaining](const VDPResolution& outcome) { self->handle(remaining, outcome); };
        if (auto p = x.promise()) {
            p->observe(queue, handle, [handle](const fnd::Error& e) { handle(VDPResolution(e)); });
        } else {
            handle(x);
        }
    }

    void handle(int64_t remaining, const VDPResolution& outcome) {
        if (!outcome.isError()) {
            result->fulfill(outcome);
            return;
        }
        // The condition sees the remaining count before it is decremented: `retry(3, …)` asks with
        // 3 first. With the default of 1, the work runs at most twice.
        if (remaining >= 1 && (!condition || condition(remaining, outcome.error()))) {
            auto self = shared_from_this();
            // The wait counts as promise work, so the group does not empty in between.
            VDPPromise::dispatchGroup().enter();
            // After `delay` seconds the next attempt runs with one fewer retry. The group is left
            // only after that attempt has started its own work.
            queue.after(delay, [self, remaining] {
                self->attempt(remaining - 1);
                VDPPromise::dispatchGroup().leave();
            });
            return;
        }
        // Reached when retries are used up or the condition refused; the result rejects with the
        // latest error.
        result->reject(outcome.error());
    }
};

}  // namespace

Ptr VDPPromise::retry(DoWork work) {
    // Defaults: one retry, a 1.0 second delay, and no condition.
    return retry(defaultDispatchQueue(), 1, 1.0, nullptr, std::move(work));
}
Ptr VDPPromise::retry(const dispatch::Queue& queue, DoWork work) {
    return retry(queue, 1, 1.0, nullptr, std::move(work));
}
Ptr VDPPromise::retry(int64_t attempts, DoWork work) {
    return retry(defaultDispatchQueue(), attempts, 1.0, nullptr, std::move(work));
}
Ptr VDPPromise::retry(const dispatch::Queue& queue, int64_t attempts, DoWork work) {
    return retry(queue, attempts, 1.0, nullptr, std::move(work));
}
Ptr VDPPromise::retry(int64_t attempts, double delay, RetryCondition condition, DoWork work) {
    return retry(defaultDispatchQueue(), attempts, delay, std::move(condition), std::move(work));
}

Ptr VDPPromise::retry(const dispatch::Queue& queue, int64_t attempts, double delay, RetryCondition condition,
                      DoWork work) {
    // All fields are set before the first attempt because `attempt` and `handle` read them. A
    // synchronous success therefore returns an already-fulfilled result.
    auto state = std::make_shared<RetryState>();
    state->result = pendingPromise();
    state->queue = queue;
    state->delay = delay;
    state->condition = std::move(condition);
    state->work = std::move(work);
    // The first attempt runs on the calling thread.
    state->attempt(attempts);
    return state->result;
}

// --- wrap ----------------------------------------------------------------------------------

namespace {

fnd::Value boolNumber(bool b) {
    return fnd::Value(b);
}

}  // namespace

// Defines a default-queue overload and a queue overload for each wrap form. The handler given to
// `work` captures both `fulfill` and `reject`, and `body` maps its arguments onto them. Since the
// work runs inside `async`, calling the handler again has no effect after the first settlement.
#define VDP_WRAP_DEFINE(name, params, body, ...)                                          \
    Ptr VDPPromise::name(WrapWork<__VA_ARGS__> work) {                                    \
        return name(defaultDispatchQueue(), std::move(work));                             \
    }                                                                                     \
    Ptr VDPPromise::name(const dispatch::Queue& queue, WrapWork<__VA_ARGS__> work) {      \
        return async(queue, [work = std::move(work)](Resolver fulfill, Rejecter reject) { \
            (void)reject;                                                                 \
            work([ fulfill, reject ] params body);                                        \
        });                                                                               \
    }

// A bare completion fulfils with nil. In the forms below, an error argument rejects; otherwise the
// object, number or bool fulfils, and the two-object form nulls nil slots.
VDP_WRAP_DEFINE(wrapCompletion, (), { fulfill(nullptr); })
VDP_WRAP_DEFINE(
    wrapObjectCompletion, (VDPResolution o), { fulfill(std::move(o)); }, VDPResolution)
VDP_WRAP_DEFINE(
    wrapErrorCompletion, (std::optional<fnd::Error> e),
    {
        if (e)
            reject(*e);
        else
            fulfill(nullptr);
    },
    std::optional<fnd::Error>)
VDP_WRAP_DEFINE(
    wrapObjectOrErrorCompletion, (VDPResolution o, std::optional<fnd::Error> e),
    {
        if (e)
            reject(*e);
        else
            fulfill(std::move(o));
    },
    VDPResolution, std::optional<fnd::Error>)
VDP_WRAP_DEFINE(
    wrapErrorOrObjectCompletion, (std::optional<fnd::Error> e, VDPResolution o),
    {
        if (e)
            reject(*e);
        else
            fulfill(std::move(o));
    },
    std::optional<fnd::Error>, VDPResolution)
VDP_WRAP_DEFINE(
    wrap2ObjectsOrErrorCompletion, (VDPResolution a, VDPResolution b, std::optional<fnd::Error> e),
    {
        if (e)
            reject(*e);
        else
            fulfill(VDPResolution(VDPResolution::Array{valueOrNull(a), valueOrNull(b)}));
    },
    VDPResolution, VDPResolution, std::optional<fnd::Error>)
VDP_WRAP_DEFINE(
    wrapBoolCompletion, (bool b), { fulfill(boolNumber(b)); }, bool)
VDP_WRAP_DEFINE(
    wrapBoolOrErrorCompletion, (bool b, std::optional<fnd::Error> e),
    {
        if (e)
            reject(*e);
        else
            fulfill(boolNumber(b));
    },
    bool, std::optional<fnd::Error>)
VDP_WRAP_DEFINE(
    wrapIntegerCompletion, (int64_t i), { fulfill(fnd::Value(i)); }, int64_t)
VDP_WRAP_DEFINE(
    wrapIntegerOrErrorCompletion, (int64_t i, std::optional<fnd::Error> e),
    {
        if (e)
            reject(*e);
        else
            fulfill(fnd::Value(i));
    },
    int64_t, std::optional<fnd::Error>)
VDP_WRAP_DEFINE(
    wrapDoubleCompletion, (double d), { fulfill(fnd::Value(d)); }, double)
VDP_WRAP_DEFINE(
    wrapDoubleOrErrorCompletion, (double d, std::optional<fnd::Error> e),
    {
        if (e)
            reject(*e);
        else
            fulfill(fnd::Value(d));
    },
    double, std::optional<fnd::Error>)
#undef VDP_WRAP_DEFINE

// --- instance operations ------------------------------------------------------------------

Ptr VDPPromise::then(ChainedFulfill block) {
    return then(defaultDispatchQueue(), std::move(block));
}
Ptr VDPPromise::then(const dispatch::Queue& queue, ChainedFulfill block) {
    // With no reject handler, a rejection passes through without running `block`.
    return chain(queue, std::move(block), nullptr);
}

Ptr VDPPromise::catchError(RejectCallback block) {
    return catchError(defaultDispatchQueue(), std::move(block));
}
Ptr VDPPromise::catchError(const dispatch::Queue& queue, RejectCallback block) {
    // The block only sees the error; returning that error keeps the result rejected.
    return chain(queue, nullptr, [block = std::move(block)](const fnd::Error& e) {
        block(e);
        return VDPResolution(e);
    });
}

Ptr VDPPromise::recover(ChainedReject block) {
    return recover(defaultDispatchQueue(), std::move(block));
}
Ptr VDPPromise::recover(const dispatch::Queue& queue, ChainedReject block) {
    // The block may return a value, a promise to follow, or an error that rejects again.
    return chain(queue, nullptr, std::move(block));
}

Ptr VDPPromise::always(std::function<void()> block) {
    return always(defaultDispatchQueue(), std::move(block));
}
Ptr VDPPromise::always(const dispatch::Queue& queue, std::function<void()> block) {
    // Runs the block on either outcome and passes the original value or error through unchanged.
    return chain(
        queue,
        [block](const VDPResolution& v) {
            block();
            return v;
        },
        [block](const fnd::Error& e) {
            block();
            return VDPResolution(e);
        });
}

Ptr VDPPromise::validate(std::function<bool(const VDPResolution&)> predicate) {
    return validate(defaultDispatchQueue(), std::move(predicate));
}
Ptr VDPPromise::validate(const dispatch::Queue& queue, std::function<bool(const VDPResolution&)> predicate) {
    return chain(
        queue,
        [predicate = std::move(predicate)](const VDPResolution& v) {
            // A refused value rejects with `ValidationFailure` in `kErrorDomain`; the tests expect
            // code 2.
            return predicate(v) ? v : VDPResolution(promiseError(ValidationFailure));
        },
        nullptr);
}

Ptr VDPPromise::delay(double interval) {
    return delay(defaultDispatchQueue(), interval);
}
Ptr VDPPromise::delay(const dispatch::Queue& queue, double interval) {
    auto p = pendingPromise();
    // Whole nanoseconds, like the platform's delays.
    const double seconds = double(int64_t(interval * 1e9)) / 1e9;
    // Only a fulfilment is delayed, and the wait starts when it is delivered. A rejection is
    // forwarded at once.
    observe(
        queue,
        [p, queue, seconds](const VDPResolution& v) { queue.after(seconds, [p, v] { p->fulfill(v); }); },
        [p](const fnd::Error& e) { p->reject(e); });
    return p;
}

Ptr VDPPromise::timeout(double interval) {
    return timeout(defaultDispatchQueue(), interval);
}
Ptr VDPPromise::timeout(const dispatch::Queue& queue, double interval) {
    auto p = pendingPromise();
    // The result mirrors this promise's settlement. The timer below starts at the call, not at
    // delivery.
    observe(
        queue, [p](const VDPResolution& v) { p->fulfill(v); }, [p](const fnd::Error& e) { p->reject(e); });
    // The timer holds only a weak reference, so it does not keep the result alive. If the result
    // has already settled, its `TimedOut` rejection is ignored.
    std::weak_ptr<VDPPromise> weak = p;
    queue.after(interval, [weak] {
        if (auto strong = weak.lock()) strong->reject(promiseError(TimedOut));
    });
    return p;
}

Ptr VDPPromise::reduce(Items items, Combine combine) {
    return reduce(defaultDispatchQueue(), std::move(items), std::move(combine));
}
Ptr VDPPromise::reduce(const dispatch::Queue& queue, Items items, Combine combine) {
    // Adds one chain step per item, starting from this promise. With no items, the same pointer is
    // returned. Because the steps have no reject handler, a rejection skips all later steps. For
    // example, 1 with items 2 and 3 gives 3, then 6.
    Ptr current = std::static_pointer_cast<VDPPromise>(shared_from_this());
    for (auto& item : items) {
        current = current->chain(
            queue, [combine, item](const VDPResolution& partial) { return combine(partial, item); }, nullptr);
    }
    return current;
}
