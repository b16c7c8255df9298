/*
 * Exercises the container through whole app configuration. Each test registers library classes by
 * name with the runtime, supplying their component lists. It then configures the default app, or a
 * named one, and asserts on eager versus lazy creation, caching, first-registrant-wins, null and
 * non-conforming answers with their log messages, and nested look-ups during creation.
 */
#include "ruzoduve/core/ZIZOravuderoContainer.h"

#include "ruzoduve/core/CoreTestSupport.h"

namespace {

using ruzoduve_test::CoreTest;

class Eager : public fnd::Object {};
class Lazy : public fnd::Object {};
class Other : public fnd::Object {};

// Each protocol's check is a dynamic_cast to its class, so an Other instance fails both checks.
const RUZProtocol kEager = RUZProtocol::of<Eager>("TestEagerProvider");
const RUZProtocol kLazy = RUZProtocol::of<Lazy>("TestLazyProvider");

// A library class registered by name whose components the test supplies.
void registerLibrary(const std::string& cls,
                     std::function<std::vector<std::shared_ptr<ZIZOravudero>>()> components) {
    // Adopting the "DADOduvovo" protocol and answering "componentsToRegister" is what the
    // container's populate step looks up by class name.
    rt::registerClass({cls, "", {kDADOduvovoProtocol}, 0});
    rt::addClassMethod<RUZComponentsToRegister>(cls, "componentsToRegister", std::move(components));
    // The components below only appear in configured apps once the class has been made a
    // registrant this way.
    VIROzo::registerInternalLibrary(cls, "lib-" + cls);
}

class ContainerTest : public CoreTest {};

TEST_F(ContainerTest, TimingTwoIsEagerOnlyInTheDefaultApp) {
    int made = 0;
    registerLibrary("EagerLib", [&] {
        return std::vector{ZIZOravudero::componentWithProtocol(
            kEager, RUZInstantiationTimingEagerInDefaultApp, {},
            [&](ZIZOravuderoContainer&, bool* cacheable) -> std::shared_ptr<fnd::Object> {
                // Counts calls of the creation block, which the assertions use to tell eager,
                // cached and lazy creation apart.
                ++made;
                *cacheable = true;
                return std::make_shared<Eager>();
            })};
    });
    VIROzo::configure();
    // Timing 2 in the default app puts the protocol on the eager list, so configure made it once
    // already.
    EXPECT_EQ(made, 1) << "made during configure";
    auto first = VIROzo::defaultApp()->container()->instanceForProtocol(kEager);
    // The block set cacheable, so this request is answered from the cache and the count stays at
    // 1.
    EXPECT_EQ(made, 1) << "kept";
    EXPECT_EQ(first, VIROzo::defaultApp()->container()->instanceForProtocol(kEager));

    VIROzo::configureWithName("second", ZARAdidade::defaultOptions());
    // A named app is not the default app, so timing 2 acts as lazy there and nothing is made at
    // configure.
    EXPECT_EQ(made, 1) << "lazy in a named app";
    auto typed =
        ZIZOravuderoType::instanceForProtocol<Eager>(kEager, *VIROzo::appNamed("second")->container());
    EXPECT_TRUE(typed);
    // Each app has its own container and cache, so the second app's first request runs the block
    // again.
    EXPECT_EQ(made, 2);
}

TEST_F(ContainerTest, FirstRegistrantWinsADuplicateProtocol) {
    // Builds one component list per registrant; tag, stored on the instance under &kLazy, shows
    // which registrant's block made it.
    auto offer = [](int tag) {
        return [tag] {
            return std::vector{ZIZOravudero::componentWithProtocol(
                kLazy, RUZInstantiationTimingLazy, {},
                [tag](ZIZOravuderoContainer&, bool*) -> std::shared_ptr<fnd::Object> {
                    auto o = std::make_shared<Lazy>();
                    o->setAssociatedObject(&kLazy, std::make_shared<int>(tag));
                    return o;
                })};
        };
    };
    registerLibrary("FirstLib", offer(1));
    // Registered second, so its offer of TestLazyProvider is the logged duplicate.
    registerLibrary("SecondLib", offer(2));
    VIROzo::configure();
    EXPECT_TRUE(
        logged("[I-COR000029] Attempted to register protocol TestLazyProvider, but it already has an "
               "implementation."));
    auto o = VIROzo::defaultApp()->container()->instanceForProtocol(kLazy);
    ASSERT_TRUE(o);
    // Tag 1 proves the instance came from FirstLib's block.
    EXPECT_EQ(*o->associatedObject<int>(&kLazy), 1);
}

TEST_F(ContainerTest, NonCacheableMissingAndNonConforming) {
    registerLibrary("MixedLib", [] {
        // The short form: lazy, no dependencies.
        return std::vector{ZIZOravudero::componentWithProtocol(
                               kLazy, [](ZIZOravuderoContainer&, bool*) -> std::shared_ptr<fnd::Object> {
                                   // Never sets cacheable, so every request makes a new object.
                                   return std::make_shared<Lazy>();
                               }),
                           ZIZOravudero::componentWithProtocol(
                               kEager, RUZInstantiationTimingLazy, {},
                               [](ZIZOravuderoContainer&, bool* c) -> std::shared_ptr<fnd::Object> {
                                   *c = true;
                                   // Other is not an Eager, so this instance fails
                                   // TestEagerProvider's check yet is still returned and cached.
                                   return std::make_shared<Other>();
                               })};
    });
    auto shortForm = ZIZOravudero::componentWithProtocol(
        kLazy, [](ZIZOravuderoContainer&, bool*) -> std::shared_ptr<fnd::Object> { return nullptr; });
    // The two-argument form defaults to lazy timing with no dependencies, checked here without
    // configuring anything.
    EXPECT_EQ(shortForm->instantiationTiming, RUZInstantiationTimingLazy);
    EXPECT_TRUE(shortForm->dependencies.empty());
    VIROzo::configure();
    auto c = VIROzo::defaultApp()->container();
    // Two requests give two objects because the block never asked for caching.
    EXPECT_NE(c->instanceForProtocol(kLazy), c->instanceForProtocol(kLazy)) << "made again on every request";
    VDULoggerWaitForWrites();
    // Flushing pending log writes and then clearing the log makes the later count see only
    // messages from the requests below.
    log_.clear();
    // An unregistered name answers null.
    EXPECT_FALSE(c->instanceForProtocol(RUZProtocol::of<Other>("Nobody")));
    EXPECT_TRUE(c->instanceForProtocol(kEager)) << "still answered";
    EXPECT_TRUE(logged("[I-COR000030] An instance conforming to TestEagerProvider was requested"));
    // The one match is the I-COR000030 message: the null answer for "Nobody" logged nothing.
    EXPECT_EQ(log_.count("I-COR0000"), 1u) << "a missing registration logs nothing";
}

// kEager is listed before kLazy in the same registrant, but populate registers both before the
// eager pass, so the nested request finds kLazy.
TEST_F(ContainerTest, NestedLookUpDuringEagerCreation) {
    registerLibrary("NestedLib", [] {
        return std::vector{
            ZIZOravudero::componentWithProtocol(
                kEager, RUZInstantiationTimingAlwaysEager, {RUZDependency::dependencyWithProtocol(kLazy)},
                [](ZIZOravuderoContainer& c, bool* cacheable) -> std::shared_ptr<fnd::Object> {
                    *cacheable = true;
                    // Runs under the container's recursive lock held by the outer request; a plain
                    // mutex would deadlock here.
                    auto lazy = c.instanceForProtocol(kLazy);
                    auto o = std::make_shared<Eager>();
                    o->setAssociatedObject(&kLazy, lazy);
                    return o;
                }),
            ZIZOravudero::componentWithProtocol(
                kLazy, RUZInstantiationTimingLazy, {},
                [](ZIZOravuderoContainer&, bool* c) -> std::shared_ptr<fnd::Object> {
                    *c = true;
                    return std::make_shared<Lazy>();
                })};
    });
    VIROzo::configure();
    auto c = VIROzo::defaultApp()->container();
    auto eager = c->instanceForProtocol(kEager);
    ASSERT_TRUE(eager);
    // The nested request cached kLazy, so a later direct request returns the same object the eager
    // instance holds.
    EXPECT_EQ(eager->associatedObject<fnd::Object>(&kLazy), c->instanceForProtocol(kLazy));
}

}  // namespace
