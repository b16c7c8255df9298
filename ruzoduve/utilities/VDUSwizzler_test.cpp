/*
 * Exercises VDUSwizzler against a runtime that is reset before and after each test, in which Base
 * defines the instance method "appear:" (it logs "base") and the class method "make" (it returns
 * 1), and Derived only inherits both. The fixture's appear() runs whatever implementation the
 * runtime resolves for a class, so each test checks behaviour by the entries in log and their
 * order. The tests cover a hook that calls the implementation it replaced, swizzling an inherited
 * method, class-side methods, and refusals that must leave everything as it was.
 */
#include "ruzoduve/utilities/VDUSwizzler.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Object.h"

namespace {

using Appear = void(fnd::Object&, bool);
using Make = int();

class SwizzlerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // SetUp registers both classes afresh on a reset runtime, so a swizzle made by an earlier
        // test cannot change what Base or Derived run here.
        rt::resetForTesting();
        rt::registerClass({"Base", "", {}, 0});
        rt::registerClass({"Derived", "Base", {}, 0});
        base = rt::classNamed("Base");
        derived = rt::classNamed("Derived");
        // The base implementation captures this, so it logs into the current test's log.
        rt::addMethod(base,
                      "appear:", rt::makeImp<Appear>([this](fnd::Object&, bool) { log.push_back("base"); }));
        rt::addClassMethod<Make>("Base", "make", [] { return 1; });
    }
    void TearDown() override { rt::resetForTesting(); }
    // Resolves the implementation the class runs now, inherited included, and calls it with a
    // fresh object and animated set to true.
    void appear(rt::Class* cls) {
        auto imp = rt::methodImplementation(cls, "appear:");
        fnd::Object o;
        (*imp->function<Appear>())(o, true);
    }
    rt::Class* base = nullptr;
    rt::Class* derived = nullptr;
    std::vector<std::string> log;
};

TEST_F(SwizzlerTest, InstanceMethodHookKeepsThePreviousImplementationCallable) {
    // The previous implementation is read before swizzling and captured by value, so the hook can
    // still reach the "base" behaviour after the replacement.
    rt::Imp previous = VDUSwizzler::currentImplementationForClass(base, "appear:", false);
    ASSERT_TRUE(previous);
    ASSERT_TRUE(VDUSwizzler::swizzleClass<Appear>(base, "appear:", false,
                                                  [&, previous](fnd::Object& self, bool animated) {
                                                      (*previous->function<Appear>())(self, animated);
                                                      log.push_back("hook");
                                                  }));
    rt::Imp now = VDUSwizzler::currentImplementationForClass(base, "appear:", false);
    EXPECT_NE(now, previous);
    EXPECT_EQ(now, rt::methodImplementation(base, "appear:"))
        << "the look-up returns the block's implementation";
    // Derived has no "appear:" of its own, so it runs Base's replaced method: the hook calls the
    // previous implementation first, giving "base" and then "hook".
    appear(derived);
    EXPECT_EQ(log, (std::vector<std::string>{"base", "hook"}));
}

// Swizzling through Derived gives Derived its own method, so Derived logs "derived" while Base
// still logs "base".
TEST_F(SwizzlerTest, InheritedMethodIsAddedToTheSubclassOnly) {
    ASSERT_TRUE(VDUSwizzler::swizzleClass<Appear>(derived, "appear:", false,
                                                  [&](fnd::Object&, bool) { log.push_back("derived"); }));
    appear(derived);
    appear(base);
    EXPECT_EQ(log, (std::vector<std::string>{"derived", "base"}));
}

TEST_F(SwizzlerTest, ClassMethods) {
    // "make" exists only on the class side, found through Derived by inheritance; asking for it as
    // an instance method answers null.
    EXPECT_TRUE(VDUSwizzler::currentImplementationForClass(derived, "make", true));
    EXPECT_FALSE(VDUSwizzler::currentImplementationForClass(derived, "make", false))
        << "not an instance method";
    // The class method is replaced on Base, and Derived, which has none of its own, now answers 2.
    ASSERT_TRUE(VDUSwizzler::swizzleClass<Make>(base, "make", true, [] { return 2; }));
    EXPECT_EQ((*rt::classMethod<Make>("Derived", "make"))(), 2);
    EXPECT_TRUE(VDUSwizzler::selectorExistsInClass("make", derived, true));
}

TEST_F(SwizzlerTest, RefusalsChangeNothing) {
    {
        // With the queue held, refusals that touched it would wait for it.
        dispatch::Semaphore hold;
        // A block that waits on the semaphore holds the serial queue, so any call that needed the
        // queue would block until hold.signal().
        VDUSwizzler::queue().async([hold] { hold.wait(); });
        auto refused = std::async(std::launch::async, [&] {
            EXPECT_FALSE(VDUSwizzler::currentImplementationForClass(nullptr, "appear:", false));
            EXPECT_FALSE(VDUSwizzler::currentImplementationForClass(base, "", false));
            EXPECT_FALSE(
                VDUSwizzler::swizzleClass<Appear>(nullptr, "appear:", false, [](fnd::Object&, bool) {}));
        });
        // Refusals run on another thread and get 30 seconds; if they touched the held queue they
        // would still be waiting when the time ran out.
        const bool answeredAtOnce = refused.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        // The queue is released before waiting on refused, whatever the outcome, so a refusal that
        // did wait for the queue can still finish.
        hold.signal();
        refused.wait();
        EXPECT_TRUE(answeredAtOnce) << "a null class or empty selector never touches the queue";
    }

    rt::Imp before = rt::methodImplementation(base, "appear:");
    // The block's signature, int(Object&), differs from the method's void(Object&, bool), so the
    // swizzle is refused.
    EXPECT_FALSE(VDUSwizzler::swizzleClass<int(fnd::Object&)>(base, "appear:", false, [](fnd::Object&) {
        return 0;
    })) << "another signature";
    // "vanish:" is neither defined nor inherited, so there is no signature to keep: the swizzle is
    // refused and no method is added.
    EXPECT_FALSE(VDUSwizzler::swizzleClass<Appear>(base, "vanish:", false, [](fnd::Object&, bool) {}))
        << "a selector nobody has";
    EXPECT_FALSE(rt::instancesRespondTo(base, "vanish:"));
    EXPECT_EQ(rt::methodImplementation(base, "appear:"), before);
}

}  // namespace
