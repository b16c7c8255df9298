/*
 * Exercises the rt runtime registry: classes recorded by name with a superclass, protocols and
 * instance size, and class-side and instance-side methods found through superclasses only under
 * the signature they were stored with. It also covers replacing implementations, class pairs made
 * at run time and given to live objects, associated objects, hooks on a C++ base method through
 * rt::callBase, and replacement racing with calls on other threads. Every fixture resets the
 * runtime before and after each test, and RuntimeMethodsTest adds an Animal/Dog pair whose "legs"
 * answers 4.
 */
#include "platform/runtime/Runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/foundation/Object.h"

namespace {

class RuntimeTest : public ::testing::Test {
  protected:
    // Resetting at both ends keeps each test independent of test order and of registrations left
    // behind by a test that failed halfway.
    void SetUp() override { rt::resetForTesting(); }
    void TearDown() override { rt::resetForTesting(); }
};

TEST_F(RuntimeTest, ClassRecordsByName) {
    EXPECT_FALSE(rt::classExists("Base"));
    EXPECT_FALSE(rt::lookUpClass("Base"));
    // A record gives name, superclass name (empty for a root), protocols and instance size; a
    // second record with a taken name is expected to be refused while the first one stays.
    ASSERT_TRUE(rt::registerClass({"Base", "", {"ProtoA"}, 16}));
    ASSERT_TRUE(rt::registerClass({"Derived", "Base", {"ProtoB"}, 32}));
    EXPECT_FALSE(rt::registerClass({"Derived", "", {}, 8})) << "a name is registered once";
    EXPECT_EQ(rt::lookUpClass("Derived")->instanceSize, 32u);
    EXPECT_EQ(rt::lookUpClass("Derived")->superclass, "Base");
    // The hierarchy runs from the class up to its root, so Derived gives {Derived, Base};
    // conformance is expected to count protocols declared on superclasses, as ProtoA on Base
    // shows.
    EXPECT_EQ(rt::classHierarchy("Derived"), (std::vector<std::string>{"Derived", "Base"}));
    EXPECT_TRUE(rt::isSubclass("Derived", "Base"));
    EXPECT_FALSE(rt::isSubclass("Base", "Derived"));
    EXPECT_TRUE(rt::conformsTo("Derived", "ProtoA"));
    EXPECT_TRUE(rt::conformsTo("Derived", "ProtoB"));
    EXPECT_FALSE(rt::conformsTo("Base", "ProtoB"));
    EXPECT_FALSE(rt::conformsTo("Nobody", "ProtoA"));
}

TEST_F(RuntimeTest, ClassMethodsAreFoundOnlyWithTheirSignature) {
    rt::registerClass({"Base", "", {}, 0});
    rt::registerClass({"Derived", "Base", {}, 0});
    // Adding a method to an unregistered class is expected to fail rather than create the class.
    EXPECT_FALSE(rt::addClassMethod<int()>("Nobody", "answer", [] { return 1; }));
    ASSERT_TRUE(rt::addClassMethod<int(int)>("Base", "twice", [](int x) { return 2 * x; }));
    EXPECT_TRUE(rt::respondsTo("Derived", "twice")) << "inherited";
    EXPECT_FALSE(rt::respondsTo("Derived", "thrice"));
    // The lookup is typed: classMethod yields something testable and callable through * only when
    // the stored signature matches the requested one exactly.
    auto m = rt::classMethod<int(int)>("Derived", "twice");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)(21), 42);
    EXPECT_FALSE(rt::classMethod<int(double)>("Derived", "twice")) << "wrong signature";
    EXPECT_FALSE(rt::classMethod<void()>("Derived", "twice"));
    // An override of another signature hides the inherited one.
    rt::addClassMethod<void()>("Derived", "twice", [] {});
    // Lookup stops at the nearest entry for the selector, so Derived's void() entry is found
    // before Base's int(int) one, while Base itself keeps answering.
    EXPECT_FALSE(rt::classMethod<int(int)>("Derived", "twice"));
    EXPECT_TRUE(rt::classMethod<int(int)>("Base", "twice"));
}

TEST_F(RuntimeTest, SuperclassCycleEndsTheWalk) {
    // A and B name each other as superclass; the walks are expected to end instead of looping,
    // with the hierarchy kept within 64 entries.
    rt::registerClass({"A", "B", {}, 0});
    rt::registerClass({"B", "A", {}, 0});
    EXPECT_FALSE(rt::conformsTo("A", "P"));
    EXPECT_LE(rt::classHierarchy("A").size(), 64u);
}

// Instance methods take the receiver first.
using Answer = int(fnd::Object&);
using Greet = std::string(fnd::Object&, const std::string&);

class Animal : public fnd::Object {};
class Dog : public Animal {};

// Wraps a constant in an Answer implementation, so a caller can tell which implementation answered
// by the number it returns.
rt::Imp answer(int n) {
    return rt::makeImp<Answer>([n](fnd::Object&) { return n; });
}

// Looks the selector up on the object's runtime class with the Answer signature and calls it; -1
// marks a missing method, and no answer() in these tests returns it.
int call(const fnd::Object& o, const char* sel) {
    auto fn = rt::method<Answer>(o, sel);
    // Answer takes a mutable receiver while callers pass temporaries and const references, hence
    // the const_cast.
    return fn ? fn(const_cast<fnd::Object&>(o)) : -1;
}

class RuntimeMethodsTest : public RuntimeTest {
  protected:
    void SetUp() override {
        RuntimeTest::SetUp();
        rt::registerClass({"Animal", "", {"Named"}, 16});
        rt::registerClass({"Dog", "Animal", {}, 24});
        // classNamed yields the class handle that addMethod, replaceMethod and setClass take.
        animal = rt::classNamed("Animal");
        dog = rt::classNamed("Dog");
        ASSERT_TRUE(animal && dog);
        ASSERT_TRUE(rt::addMethod(animal, "legs", answer(4)));
    }
    rt::Class* animal = nullptr;
    rt::Class* dog = nullptr;
};

TEST_F(RuntimeMethodsTest, InstanceMethodsByNameAndThroughSuperclasses) {
    auto d = std::make_shared<Dog>();
    // The test expects an object's runtime class to be found through its C++ class name, so a
    // plain Dog needs no explicit assignment.
    EXPECT_EQ(rt::classOf(*d), dog) << "the registered class named like the C++ class";
    EXPECT_TRUE(rt::respondsTo(*d, "legs"));
    EXPECT_FALSE(rt::respondsTo(*d, "wings"));
    EXPECT_EQ(call(*d, "legs"), 4);
    // Dog has no entry of its own, so both lookups are expected to give the same Animal
    // implementation, and ownMethodImplementation, which ignores superclasses, finds none.
    EXPECT_EQ(rt::methodImplementation(dog, "legs"), rt::methodImplementation(animal, "legs"));
    EXPECT_FALSE(rt::ownMethodImplementation(dog, "legs"));
    // addMethod refuses only when the class itself already has the selector; an inherited one may
    // be overridden, after which Dog answers 3 and a plain Animal still 4.
    EXPECT_FALSE(rt::addMethod(animal, "legs", answer(5))) << "present in the class itself";
    EXPECT_TRUE(rt::addMethod(dog, "legs", answer(3))) << "overriding an inherited one";
    EXPECT_EQ(call(*d, "legs"), 3);
    EXPECT_EQ(call(Animal(), "legs"), 4);
}

TEST_F(RuntimeMethodsTest, ReplacingOnASubclassLeavesTheSuperclassAlone) {
    rt::Imp previous;
    rt::Imp mine = answer(7);
    // On a class that only inherits the selector, replaceMethod is expected to create an own entry
    // and report the inherited implementation as the previous one.
    ASSERT_TRUE(rt::replaceMethod(dog, "legs", mine, &previous));
    EXPECT_EQ(previous, rt::methodImplementation(animal, "legs")) << "the inherited one answered before";
    EXPECT_EQ(rt::methodImplementation(dog, "legs"), mine);
    EXPECT_EQ(call(Dog(), "legs"), 7);
    EXPECT_EQ(call(Animal(), "legs"), 4);
    // Replacing again swaps the class's own entry.
    ASSERT_TRUE(rt::replaceMethod(dog, "legs", answer(8), &previous));
    EXPECT_EQ(previous, mine);
    EXPECT_EQ(call(Dog(), "legs"), 8);
}

TEST_F(RuntimeMethodsTest, AnotherSignatureIsRefused) {
    // Greet differs from Answer, so each attempt below to store it under "legs" must fail, as must
    // a null implementation and a null class.
    auto greet = rt::makeImp<Greet>([](fnd::Object&, const std::string& s) { return "hi " + s; });
    // All five calls run, in order, while the array is initialised; the loop only reports their
    // results, and the checks after it see the state all five left.
    struct Case {
        const char* what;
        bool ok;
    } cases[] = {
        {"replace on the class", rt::replaceMethod(animal, "legs", greet)},
        {"replace where only inherited", rt::replaceMethod(dog, "legs", greet)},
        {"add over an inherited one", rt::addMethod(dog, "legs", greet)},
        {"null implementation", rt::replaceMethod(dog, "legs", nullptr)},
        {"null class", rt::addMethod(nullptr, "legs", answer(1))},
    };
    for (const auto& c : cases) EXPECT_FALSE(c.ok) << c.what;
    EXPECT_EQ(call(Dog(), "legs"), 4);
    EXPECT_FALSE(rt::method<Greet>(Dog(), "legs")) << "asked for with the wrong signature";
    // The implementation keeps a type encoding of its signature; the test expects it to mention
    // int, Answer's return type.
    EXPECT_NE(rt::methodImplementation(dog, "legs")->typeEncoding().find("int"), std::string::npos);
}

TEST_F(RuntimeMethodsTest, ClassSideMethodsReplaceLikeInstanceOnes) {
    // Class-side methods are kept apart from instance ones: replacing count on Dog gives Dog its
    // own entry while Animal keeps answering 1, another signature is refused, and instances never
    // see count.
    ASSERT_TRUE(rt::addClassMethod<int()>("Animal", "count", [] { return 1; }));
    rt::Imp previous;
    ASSERT_TRUE(rt::replaceClassMethod(dog, "count", rt::makeImp<int()>([] { return 2; }), &previous));
    EXPECT_TRUE(previous);
    EXPECT_EQ((*rt::classMethod<int()>("Dog", "count"))(), 2);
    EXPECT_EQ((*rt::classMethod<int()>("Animal", "count"))(), 1);
    EXPECT_FALSE(rt::replaceClassMethod(dog, "count", rt::makeImp<void()>([] {})));
    EXPECT_FALSE(rt::instancesRespondTo(dog, "count")) << "the class side is apart";
}

TEST_F(RuntimeMethodsTest, ClassPairsAndChangingAnObjectsClass) {
    // allocateClassPair takes a superclass and a new name; a taken name or a null superclass
    // yields null.
    EXPECT_FALSE(rt::allocateClassPair(animal, "Dog")) << "a taken name";
    EXPECT_FALSE(rt::allocateClassPair(nullptr, "Puppy"));
    rt::Class* puppy = rt::allocateClassPair(dog, "Puppy");
    ASSERT_TRUE(puppy);
    EXPECT_FALSE(rt::allocateClassPair(dog, "Puppy")) << "allocated and not yet registered is taken too";
    EXPECT_FALSE(rt::classExists("Puppy"));
    EXPECT_EQ(rt::instanceSize(puppy), rt::instanceSize(dog));
    // The third argument adds bytes to the superclass size: Dog's 24 plus 8 gives 32.
    EXPECT_EQ(rt::instanceSize(rt::allocateClassPair(dog, "BigPuppy", 8)), 32u);
    ASSERT_TRUE(rt::addMethod(puppy, "wag", answer(1)));

    auto d = std::make_shared<Dog>();
    // A pair accepts methods at once but can be given to objects, and is found by name, only after
    // registerClassPair.
    EXPECT_FALSE(rt::setClass(*d, puppy)) << "not registered yet";
    rt::registerClassPair(puppy);
    EXPECT_TRUE(rt::classExists("Puppy"));
    EXPECT_EQ(rt::superclassOf(puppy), dog);
    EXPECT_TRUE(rt::conformsTo("Puppy", "Named"));

    EXPECT_FALSE(rt::respondsTo(*d, "wag"));
    // setClass changes only this object's runtime class: its name and method lookup follow Puppy,
    // its C++ type stays Dog, and other Dogs keep the Dog class.
    ASSERT_TRUE(rt::setClass(*d, puppy));
    EXPECT_EQ(d->className(), "Puppy");
    EXPECT_EQ(rt::classOf(*d), puppy);
    EXPECT_TRUE(rt::respondsTo(*d, "wag"));
    EXPECT_EQ(call(*d, "legs"), 4) << "inherited through the new class";
    EXPECT_NE(dynamic_cast<Dog*>(d.get()), nullptr) << "the C++ type stays";
    EXPECT_FALSE(rt::respondsTo(Dog(), "wag")) << "other objects keep their class";
}

TEST_F(RuntimeMethodsTest, AssociatedObjectsGoWithTheirObject) {
    // The address of this static serves as the association key.
    static const char key = 0;
    auto held = std::make_shared<int>(5);
    std::weak_ptr<int> watch = held;
    {
        auto d = std::make_shared<Dog>();
        rt::registerClassPair(rt::allocateClassPair(dog, "Watched"));
        rt::setClass(*d, rt::classNamed("Watched"));
        // The only other owner of the int is moved into the association, so the expired weak_ptr
        // after the block shows it was released together with d.
        d->setAssociatedObject(&key, std::move(held));
        EXPECT_EQ(*d->associatedObject<int>(&key), 5);
    }
    EXPECT_TRUE(watch.expired()) << "released with the object";
}

// A base class whose body can be hooked, as the toolkit's view controllers do.
class Screen : public fnd::Object {
  public:
    // Routes the body through rt::callBase with kOriginal as the fallback; the test expects the
    // fallback while Screen is unregistered and the registered appeared: implementation once it
    // is.
    virtual void appeared(bool animated) {
        rt::callBase<void, bool>("Screen", "appeared:", *this, kOriginal, animated);
    }
    inline static std::vector<std::string> log;
    // Kept as a static so the test can also register this same body as Screen's implementation.
    inline static const std::function<void(fnd::Object&, bool)> kOriginal = [](fnd::Object& self, bool) {
        log.push_back("base " + self.className());
    };
};
class CallsBase : public Screen {
  public:
    void appeared(bool animated) override {
        log.push_back("own");
        Screen::appeared(animated);
    }
};
class NoOverride : public Screen {};

// CallsBase overrides and calls up, NoOverride inherits; both are expected to reach the hook
// installed on Screen.
TEST_F(RuntimeTest, HookedBaseMethodSeenBySubclassesThatCallItOrDoNotOverride) {
    Screen::log.clear();
    CallsBase a;
    NoOverride b;
    a.appeared(false);
    EXPECT_EQ(Screen::log, (std::vector<std::string>{"own", "base CallsBase"}))
        << "unregistered: original body";

    rt::registerClass({"Screen", "", {}, 0});
    using Sig = void(fnd::Object&, bool);
    rt::addMethod(rt::classNamed("Screen"), "appeared:", rt::makeImp<Sig>(Screen::kOriginal));
    // The hook captures the original implementation and calls it first, so each receiver logs base
    // before hook.
    auto original = rt::methodImplementation(rt::classNamed("Screen"), "appeared:");
    ASSERT_TRUE(rt::replaceMethod(rt::classNamed("Screen"),
                                  "appeared:", rt::makeImp<Sig>([original](fnd::Object& self, bool animated) {
                                      (*original->function<Sig>())(self, animated);
                                      Screen::log.push_back("hook " + self.className());
                                  })));
    Screen::log.clear();
    a.appeared(true);
    b.appeared(true);
    // className reports the receiver's dynamic class, which is why the base body logs CallsBase
    // and NoOverride rather than Screen.
    EXPECT_EQ(Screen::log, (std::vector<std::string>{"own", "base CallsBase", "hook CallsBase",
                                                     "base NoOverride", "hook NoOverride"}));
}

// Three threads call legs on their own Dog while the main thread replaces it 1000 times; each
// answer must come from some installed implementation, 4 through 4+999.
TEST_F(RuntimeMethodsTest, ReplacingWhileOtherThreadsCall) {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            Dog d;
            while (!stop.load()) {
                int n = call(d, "legs");
                EXPECT_TRUE(n >= 4 && n < 1004) << n;
                calls.fetch_add(1);
            }
        });
    // Even i replaces on animal and odd i on dog, so from i = 1 on Dog answers from its own entry.
    for (int i = 0; i < 1000; ++i) rt::replaceMethod(i % 2 ? dog : animal, "legs", answer(4 + i));
    while (calls.load() < 1000) std::this_thread::yield();
    // Set only after at least 1000 calls were counted, so the final expectation holds however the
    // threads were scheduled.
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_GE(calls.load(), 1000);
}

}  // namespace
