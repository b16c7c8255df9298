/*
 * Tests the promise core and the operations built on it with gtest on a virtual clock. Each test
 * builds promises, drains or advances the clock, then checks state, value or error. Table tests
 * loop over cases under `SCOPED_TRACE`, so a failure names its case. The fixture's teardown
 * requires the promise dispatch group to be empty, so any test that leaves an observed promise
 * pending or a retry waiting fails there.
 */
#include "ruzoduve/promises/VDPPromise.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "platform/dispatch/VirtualClock.h"

namespace {

using Ptr = VDPPromise::Ptr;
using R = VDPResolution;

// Test errors differ only by code, which the cases use to tell outcomes apart.
fnd::Error err(int64_t code) {
    return fnd::Error("test", code, "boom");
}

class PromiseTest : public ::testing::Test {
  protected:
    // Drains all work first, so anything still counted in the group afterwards is work that can
    // never finish.
    void TearDown() override {
        clock.runUntilIdle();
        EXPECT_EQ(VDPPromise::dispatchGroup().count(), 0) << "promise work left behind";
    }
    // Pumps the main queue and lets workers settle.
    void settle() { clock.runUntilIdle(); }
    // Time moves only through `advance` and `runUntilIdle`, which makes the timeout, delay and
    // retry checks depend on no real waiting.
    dispatch::VirtualClock clock;
};

TEST_F(PromiseTest, SettlementTable) {
    struct Case {
        const char* name;
        std::function<void(const Ptr&)> act;
        VDPPromise::State state;
        R expected;
    };
    // Handed to `fulfill` in one case to show that a promise is kept as a value there, not
    // followed. It is settled at the end so the group empties.
    auto other = VDPPromise::pendingPromise();
    std::vector<Case> cases = {
        {"nil fulfils", [](const Ptr& p) { p->fulfill(nullptr); }, VDPPromise::Fulfilled, R()},
        {"value fulfils", [](const Ptr& p) { p->fulfill(fnd::Value(7)); }, VDPPromise::Fulfilled,
         R(fnd::Value(7))},
        {"error fulfil rejects", [](const Ptr& p) { p->fulfill(err(3)); }, VDPPromise::Rejected, R(err(3))},
        {"promise kept as value", [&](const Ptr& p) { p->fulfill(other); }, VDPPromise::Fulfilled, R(other)},
        {"second settle ignored",
         [](const Ptr& p) {
             // The first fulfilment wins; the later reject and fulfil are ignored, so the value
             // stays 1.
             p->fulfill(fnd::Value(1));
             p->reject(err(1));
             p->fulfill(fnd::Value(2));
         },
         VDPPromise::Fulfilled, R(fnd::Value(1))},
        {"reject then fulfil",
         [](const Ptr& p) {
             p->reject(err(4));
             p->fulfill(fnd::Value(2));
         },
         VDPPromise::Rejected, R(err(4))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = VDPPromise::pendingPromise();
        int calls = 0;
        // Exactly one delivery is expected per case, and none may arrive while `act` is still
        // running.
        p->observe(
            dispatch::Queue::main(), [&](const R&) { ++calls; }, [&](const fnd::Error&) { ++calls; });
        c.act(p);
        EXPECT_EQ(calls, 0) << "delivery is never synchronous";
        settle();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(p->state(), c.state);
        if (c.state == VDPPromise::Fulfilled)
            EXPECT_EQ(p->value(), c.expected);
        else
            EXPECT_EQ(p->error(), c.expected.error());
    }
    // Without this, `other` would stay pending and teardown would find work left in the group.
    other->fulfill(nullptr);
}

TEST_F(PromiseTest, ResolvedWithAndDescriptions) {
    EXPECT_TRUE(VDPPromise::resolvedWith(err(1))->isRejected());
    EXPECT_TRUE(VDPPromise::resolvedWith(nullptr)->isFulfilled());
    EXPECT_NE(VDPPromise::resolvedWith(fnd::Value("x"))->description().find("Fulfilled: x"),
              std::string::npos);
    EXPECT_NE(VDPPromise::pendingPromise()->description().find(" Pending"), std::string::npos);
    auto p = VDPPromise::resolvedWith(nullptr);
    // Adding a pending object to an already-settled promise is ignored, so the count stays zero.
    p->addPendingObject(std::make_shared<int>(1));
    EXPECT_EQ(p->pendingObjectCount(), 0u);
}

// Rejecting with anything but an error is a programming error: the very object handed in is
// what is raised, and the promise is left as it was.
TEST_F(PromiseTest, RejectingWithANonErrorRaisesThatObject) {
    auto object = std::make_shared<fnd::Object>();
    const R cases[] = {R(fnd::Value(1)), R(object), R(), R(R::Array{R(fnd::Value("x"))})};
    for (const R& thing : cases) {
        SCOPED_TRACE(thing.description());
        auto p = VDPPromise::pendingPromise();
        // The raised resolution must compare equal to the one passed in. For object cases, the
        // pointer itself must match too.
        try {
            p->reject(thing);
            ADD_FAILURE() << "nothing raised";
        } catch (const R& raised) {
            EXPECT_EQ(raised, thing);
            if (thing.isObject()) EXPECT_EQ(raised.object(), object) << "the same object, not a copy";
        }
        EXPECT_TRUE(p->isPending());
    }
    // A resolution that holds an error is accepted by `reject`.
    auto p = VDPPromise::pendingPromise();
    p->reject(R(err(9)));
    EXPECT_EQ(p->error(), err(9));
}

TEST_F(PromiseTest, ObservingASettledPromiseIsStillAsynchronous) {
    auto p = VDPPromise::resolvedWith(fnd::Value(5));
    bool ran = false;
    p->observe(
        dispatch::Queue::main(), [&](const R& v) { ran = v.value().integerValue() == 5; },
        [](const fnd::Error&) {});
    EXPECT_FALSE(ran);
    settle();
    EXPECT_TRUE(ran);
}

TEST_F(PromiseTest, ChainAdoptsReturnedPromisesAndPassesRejections) {
    auto inner = VDPPromise::pendingPromise();
    // The `then` block returns a pending promise, so `chained` stays pending until `inner` is
    // fulfilled with 9.
    auto chained = VDPPromise::resolvedWith(fnd::Value(1))->then([&](const R&) { return R(inner); });
    settle();
    EXPECT_TRUE(chained->isPending());
    inner->fulfill(fnd::Value(9));
    settle();
    EXPECT_EQ(chained->value().value().integerValue(), 9);

    bool thenRan = false;
    // A `then` on a rejected promise skips its block and passes the error on.
    auto passed = VDPPromise::resolvedWith(err(5))->then([&](const R& v) {
        thenRan = true;
        return v;
    });
    settle();
    EXPECT_FALSE(thenRan);
    EXPECT_EQ(passed->error(), err(5));
}

TEST_F(PromiseTest, TransformationsTable) {
    struct Case {
        const char* name;
        std::function<Ptr()> make;
        VDPPromise::State state;
        R expected;
    };
    std::vector<Case> cases = {
        {"then value",
         [] {
             // 2 × 3 gives the expected 6.
             return VDPPromise::resolvedWith(fnd::Value(2))->then([](const R& v) {
                 return R(fnd::Value(v.value().integerValue() * 3));
             });
         },
         VDPPromise::Fulfilled, R(fnd::Value(6))},
        {"then error rejects",
         [] { return VDPPromise::resolvedWith(fnd::Value(2))->then([](const R&) { return R(err(8)); }); },
         VDPPromise::Rejected, R(err(8))},
        {"catch keeps rejection",
         [] { return VDPPromise::resolvedWith(err(1))->catchError([](const fnd::Error&) {}); },
         VDPPromise::Rejected, R(err(1))},
        {"catch passes value",
         [] { return VDPPromise::resolvedWith(fnd::Value(1))->catchError([](const fnd::Error&) {}); },
         VDPPromise::Fulfilled, R(fnd::Value(1))},
        {"recover with value",
         [] {
             return VDPPromise::resolvedWith(err(1))->recover(
                 [](const fnd::Error&) { return R(fnd::Value("ok")); });
         },
         VDPPromise::Fulfilled, R(fnd::Value("ok"))},
        {"recover with promise",
         [] {
             return VDPPromise::resolvedWith(err(1))->recover(
                 [](const fnd::Error&) { return R(VDPPromise::resolvedWith(fnd::Value(4))); });
         },
         VDPPromise::Fulfilled, R(fnd::Value(4))},
        {"recover with error",
         [] {
             return VDPPromise::resolvedWith(err(1))->recover([](const fnd::Error&) { return R(err(2)); });
         },
         VDPPromise::Rejected, R(err(2))},
        {"always passes rejection", [] { return VDPPromise::resolvedWith(err(3))->always([] {}); },
         VDPPromise::Rejected, R(err(3))},
        {"validate refuses",
         [] { return VDPPromise::resolvedWith(fnd::Value(1))->validate([](const R&) { return false; }); },
         VDPPromise::Rejected, R(fnd::Error(VDPPromise::kErrorDomain, 2, fnd::Dictionary{}))},
        {"validate accepts",
         [] { return VDPPromise::resolvedWith(fnd::Value(1))->validate([](const R&) { return true; }); },
         VDPPromise::Fulfilled, R(fnd::Value(1))},
        {"reduce combines",
         [] {
             // 1 + 2 = 3, then 3 + 3 = 6.
             return VDPPromise::resolvedWith(fnd::Value(1))
                 ->reduce({R(fnd::Value(2)), R(fnd::Value(3))}, [](const R& a, const R& b) {
                     return R(fnd::Value(a.value().integerValue() + b.value().integerValue()));
                 });
         },
         VDPPromise::Fulfilled, R(fnd::Value(6))},
        {"reduce skips after rejection",
         [] {
             // The first combine rejects, so the second step never runs and the error stays 7.
             return VDPPromise::resolvedWith(fnd::Value(1))
                 ->reduce({R(fnd::Value(2)), R(fnd::Value(3))}, [](const R&, const R&) { return R(err(7)); });
         },
         VDPPromise::Rejected, R(err(7))},
        {"doWork follows promise",
         [] { return VDPPromise::doWork([] { return R(VDPPromise::resolvedWith(fnd::Value(11))); }); },
         VDPPromise::Fulfilled, R(fnd::Value(11))},
        {"async reject", [] { return VDPPromise::async([](auto, auto reject) { reject(err(9)); }); },
         VDPPromise::Rejected, R(err(9))},
        {"async fulfil with error rejects",
         [] { return VDPPromise::async([](auto fulfill, auto) { fulfill(err(10)); }); }, VDPPromise::Rejected,
         R(err(10))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.make();
        settle();
        ASSERT_EQ(p->state(), c.state);
        if (c.state == VDPPromise::Fulfilled)
            EXPECT_EQ(p->value(), c.expected);
        else {
            // The domain is compared separately so the validation case proves it is
            // `kErrorDomain`, not only code 2.
            EXPECT_EQ(p->error(), c.expected.error());
            EXPECT_EQ(p->error().domain(), c.expected.error().domain());
        }
    }
    auto base = VDPPromise::resolvedWith(nullptr);
    // An empty reduce returns the very same promise pointer, not a new chained one.
    EXPECT_EQ(base->reduce({}, [](const R& a, const R&) { return a; }), base);
}

TEST_F(PromiseTest, CombinatorsTable) {
    auto nilValued = VDPPromise::resolvedWith(nullptr);
    struct Case {
        const char* name;
        std::function<Ptr()> make;
        VDPPromise::State state;
        R expected;
    };
    std::vector<Case> cases = {
        {"all empty", [] { return VDPPromise::all({}); }, VDPPromise::Fulfilled, R(R::Array{})},
        {"any empty", [] { return VDPPromise::any({}); }, VDPPromise::Fulfilled, R(R::Array{})},
        {"all values and nil",
         [&] {
             // A nil-fulfilled promise appears as an explicit null in the output array.
             return VDPPromise::all({R(fnd::Value(1)), R(nilValued)});
         },
         VDPPromise::Fulfilled, R(R::Array{R(fnd::Value(1)), R(fnd::Value(nullptr))})},
        {"all error beats pending",
         [] {
             // The plain error rejects even though the first item never settles.
             return VDPPromise::all({R(VDPPromise::pendingPromise()), R(err(4))});
         },
         VDPPromise::Rejected, R(err(4))},
        {"any mixed",
         [] {
             return VDPPromise::any({R(err(1)), R(fnd::Value(2))});
         },
         VDPPromise::Fulfilled, R(R::Array{R(err(1)), R(fnd::Value(2))})},
        {"any all rejected: the last delivered error",
         [] {
             // b rejects at once and a at 0.1 s; the result reports a's error because it was
             // delivered last.
             auto a = VDPPromise::pendingPromise(), b = VDPPromise::pendingPromise();
             auto result = VDPPromise::any({R(a), R(b)});
             b->reject(err(2));
             dispatch::Queue::main().after(0.1, [a] { a->reject(err(1)); });
             return result;
         },
         VDPPromise::Rejected, R(err(1))},
        {"race plain value after pending",
         [] {
             // The plain value wins even though it is listed after a pending promise.
             return VDPPromise::race({R(VDPPromise::pendingPromise()), R(fnd::Value(3))});
         },
         VDPPromise::Fulfilled, R(fnd::Value(3))},
        {"race first settled",
         [] {
             return VDPPromise::race({R(VDPPromise::pendingPromise()), R(VDPPromise::resolvedWith(err(6)))});
         },
         VDPPromise::Rejected, R(err(6))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = c.make();
        // Advancing 0.2 s both drains immediate work and fires the 0.1 s timer from the "any"
        // case.
        clock.advance(0.2);
        ASSERT_EQ(p->state(), c.state);
        if (c.state == VDPPromise::Fulfilled)
            EXPECT_EQ(p->value(), c.expected);
        else
            EXPECT_EQ(p->error(), c.expected.error());
    }
    // A race with no items never settles.
    auto never = VDPPromise::race({});
    settle();
    EXPECT_TRUE(never->isPending());
}

TEST_F(PromiseTest, TimeoutAndDelayOnTheVirtualClock) {
    auto slow = VDPPromise::pendingPromise();
    // The timer fires between 0.49 and 0.51 s. A later fulfilment of `slow` cannot undo the
    // timeout.
    auto timed = slow->timeout(0.5);
    clock.advance(0.49);
    EXPECT_TRUE(timed->isPending());
    clock.advance(0.02);
    ASSERT_TRUE(timed->isRejected());
    EXPECT_EQ(timed->error().code(), VDPPromise::TimedOut);
    EXPECT_EQ(timed->error().domain(), VDPPromise::kErrorDomain);
    slow->fulfill(fnd::Value(1));
    settle();
    EXPECT_TRUE(timed->isRejected());

    auto quick = VDPPromise::pendingPromise();
    // `quick` is fulfilled before the timer, so its `TimedOut` rejection is ignored.
    auto beaten = quick->timeout(0.5);
    quick->fulfill(fnd::Value(2));
    clock.advance(1.0);
    EXPECT_EQ(beaten->value().value().integerValue(), 2);

    // The 2.0 s wait makes the result pending at 1.9 s and fulfilled by 2.1 s.
    auto delayed = VDPPromise::resolvedWith(fnd::Value(3))->delay(2.0);
    clock.advance(1.9);
    EXPECT_TRUE(delayed->isPending());
    clock.advance(0.2);
    EXPECT_TRUE(delayed->isFulfilled());

    // A rejection is not delayed, so a 100 s delay still settles after a plain drain.
    auto rejectedNow = VDPPromise::resolvedWith(err(1))->delay(100);
    settle();
    EXPECT_TRUE(rejectedNow->isRejected());
}

TEST_F(PromiseTest, RetryRunsAndWaitsAsTold) {
    int runs = 0;
    // Defaults give one retry after 1 s. There are two runs in total, and the result carries the
    // second error's code, 2.
    auto p = VDPPromise::retry([&] { return R(err(++runs)); });
    EXPECT_EQ(runs, 1) << "the first attempt runs on the calling thread";
    clock.advance(0.99);
    EXPECT_EQ(runs, 1);
    clock.advance(0.02);
    EXPECT_EQ(runs, 2);
    clock.advance(5);
    ASSERT_TRUE(p->isRejected());
    EXPECT_EQ(p->error().code(), 2);
    EXPECT_EQ(runs, 2);

    runs = 0;
    std::vector<int64_t> seen;
    // The condition is asked once with 3 remaining and refuses, so the work runs only once.
    auto refused = VDPPromise::retry(
        3, 0.1,
        [&](int64_t remaining, const fnd::Error&) {
            seen.push_back(remaining);
            return false;
        },
        [&] { return R(err(++runs)); });
    clock.advance(1);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen, std::vector<int64_t>{3});

    runs = 0;
    // Runs 1 and 2 return rejected promises and run 3 fulfils. Two 0.1 s waits fit well within the
    // 1 s advance.
    auto succeeds = VDPPromise::retry(3, 0.1, nullptr, [&] {
        return ++runs < 3 ? R(VDPPromise::resolvedWith(err(runs))) : R(fnd::Value("done"));
    });
    clock.advance(1);
    EXPECT_EQ(runs, 3);
    EXPECT_EQ(succeeds->value().value().string(), "done");
}

TEST_F(PromiseTest, WrapHandlersSettleOnceAndConvert) {
    std::function<void(bool)> keep;
    // The handler is called twice and kept for a later call. Only the first call, with true,
    // counts.
    auto b = VDPPromise::wrapBoolCompletion([&](std::function<void(bool)> h) {
        h(true);
        h(false);
        keep = h;
    });
    auto two =
        VDPPromise::wrap2ObjectsOrErrorCompletion([](auto h) { h(R(fnd::Value(1)), R(), std::nullopt); });
    // An error argument rejects even when an object is also passed.
    auto errored = VDPPromise::wrapObjectOrErrorCompletion([](auto h) { h(R(fnd::Value(1)), err(3)); });
    auto nilDone = VDPPromise::wrapCompletion([](auto h) { h(); });
    auto dbl = VDPPromise::wrapDoubleOrErrorCompletion([](auto h) { h(1.5, std::nullopt); });
    settle();
    keep(false);
    settle();
    EXPECT_TRUE(b->value().value().isBool());
    EXPECT_TRUE(b->value().value().boolValue());
    EXPECT_EQ(two->value(), R(R::Array{R(fnd::Value(1)), R(fnd::Value(nullptr))}));
    EXPECT_EQ(errored->error(), err(3));
    EXPECT_TRUE(nilDone->isFulfilled());
    EXPECT_TRUE(nilDone->value().isNil());
    EXPECT_DOUBLE_EQ(dbl->value().value().doubleValue(), 1.5);
}

TEST_F(PromiseTest, DefaultQueueIsTakenAtTheCall) {
    auto worker = dispatch::Queue::serial("promise-test");
    // The default is switched to the worker only around the `then` call and restored before
    // draining. The block still runs on the worker, showing the queue is captured at the call.
    VDPPromise::setDefaultDispatchQueue(worker);
    std::atomic<bool> onWorker{false};
    auto p = VDPPromise::resolvedWith(nullptr)->then([&](const R& v) {
        onWorker = worker.isCurrent();
        return v;
    });
    VDPPromise::setDefaultDispatchQueue(dispatch::Queue::main());
    settle();
    EXPECT_TRUE(onWorker);
}

TEST_F(PromiseTest, DottedFormsChainAndRunOnTheQueueTheyName) {
    auto queue = dispatch::Queue::serial("promise.dotted");
    std::mutex mutex;
    std::map<std::string, int> onQueue, elsewhere;
    // Tallies each callback under the mutex, by whether it ran on `queue`, so any callback that
    // ran elsewhere shows up.
    auto note = [&](const char* what) {
        std::lock_guard lock(mutex);
        ++(queue.isCurrent() ? onQueue : elsewhere)[what];
    };
    auto integer = [](const R& r) { return r.value().integerValue(); };
    // 2 becomes 20 through `then`, passes validation, then reduces 20 + 1 + 2 to 23, and `always`
    // runs once at the end.
    auto chained = VDPPromise::resolved(fnd::Value(2))
                       ->thenOn(queue,
                                [&](const R& v) {
                                    note("then");
                                    return R(fnd::Value(integer(v) * 10));
                                })
                       ->validateOn(queue,
                                    [&](const R& v) {
                                        note("validate");
                                        return integer(v) == 20;
                                    })
                       ->reduceOn(queue, {R(fnd::Value(1)), R(fnd::Value(2))},
                                  [&](const R& partial, const R& item) {
                                      note("reduce");
                                      return R(fnd::Value(integer(partial) + integer(item)));
                                  })
                       ->alwaysOn(queue, [&] { note("always"); });
    // `all` rejects with 7 from the error item. The catch sees it but keeps the rejection, and
    // recover turns the code into the value 7.
    auto recovered = VDPPromise::allOn(queue, {R(VDPPromise::resolved(fnd::Value(1))), R(err(7))})
                         ->catchOn(queue, [&](const fnd::Error&) { note("catch"); })
                         ->recoverOn(queue, [&](const fnd::Error& e) {
                             note("recover");
                             return R(fnd::Value(e.code()));
                         });
    auto done = VDPPromise::doOn(queue, [&] {
        note("do");
        return R(fnd::Value(5));
    });
    // Both items are plain values, and the first one listed, 8, wins.
    auto raced = VDPPromise::raceOn(queue, {R(fnd::Value(8)), R(fnd::Value(9))});
    settle();
    EXPECT_EQ(integer(chained->value()), 23);
    EXPECT_EQ(integer(recovered->value()), 7);
    EXPECT_EQ(integer(done->value()), 5);
    EXPECT_EQ(integer(raced->value()), 8);
    // `reduce` ran once per item, hence 2.
    const std::map<std::string, int> expected = {{"then", 1},  {"validate", 1}, {"reduce", 2}, {"always", 1},
                                                 {"catch", 1}, {"recover", 1},  {"do", 1}};
    EXPECT_EQ(onQueue, expected);
    EXPECT_TRUE(elsewhere.empty());
    EXPECT_TRUE(VDPPromise::pending()->isPending());
}

TEST_F(PromiseTest, DroppedPendingPromiseEmptiesTheGroup) {
    // Observing a pending promise raises the group count by one. Dropping the promise brings the
    // count back without delivering anything.
    const long before = VDPPromise::dispatchGroup().count();
    {
        auto p = VDPPromise::pendingPromise();
        p->observe(
            dispatch::Queue::main(), [](const R&) { FAIL(); }, [](const fnd::Error&) { FAIL(); });
        EXPECT_EQ(VDPPromise::dispatchGroup().count(), before + 1);
    }
    EXPECT_EQ(VDPPromise::dispatchGroup().count(), before);
}

TEST_F(PromiseTest, SettlingFromManyThreadsDeliversOnce) {
    // Repeated rounds vary the thread interleaving. Eight threads race to fulfil or reject, and
    // each of the four counted observers must get exactly one delivery.
    for (int round = 0; round < 20; ++round) {
        auto p = VDPPromise::pendingPromise();
        std::atomic<int> delivered{0};
        auto q = dispatch::Queue::concurrent("observers");
        for (int i = 0; i < 4; ++i)
            p->observe(
                q, [&](const R&) { ++delivered; }, [&](const fnd::Error&) { ++delivered; });
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([p, t] {
                p->observe(
                    dispatch::Queue::global(), [](const R&) {}, [](const fnd::Error&) {});
                if (t % 2)
                    p->fulfill(fnd::Value(t));
                else
                    p->reject(err(t));
                (void)p->description();
            });
        for (auto& t : threads) t.join();
        settle();
        EXPECT_EQ(delivered.load(), 4);
    }
}

}  // namespace
