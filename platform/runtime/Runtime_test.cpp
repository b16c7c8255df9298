#include "platform/runtime/Runtime.h"

#include <gtest/gtest.h>

namespace {

class RuntimeTest : public ::testing::Test {
  protected:
    void SetUp() override { rt::resetForTesting(); }
    void TearDown() override { rt::resetForTesting(); }
};

TEST_F(RuntimeTest, ClassRecordsByName) {
    EXPECT_FALSE(rt::classExists("Base"));
    EXPECT_FALSE(rt::lookUpClass("Base"));
    ASSERT_TRUE(rt::registerClass({"Base", "", {"ProtoA"}, 16}));
    ASSERT_TRUE(rt::registerClass({"Derived", "Base", {"ProtoB"}, 32}));
    EXPECT_FALSE(rt::registerClass({"Derived", "", {}, 8})) << "a name is registered once";
    EXPECT_EQ(rt::lookUpClass("Derived")->instanceSize, 32u);
    EXPECT_EQ(rt::lookUpClass("Derived")->superclass, "Base");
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
    EXPECT_FALSE(rt::addClassMethod<int()>("Nobody", "answer", [] { return 1; }));
    ASSERT_TRUE(rt::addClassMethod<int(int)>("Base", "twice", [](int x) { return 2 * x; }));
    EXPECT_TRUE(rt::respondsTo("Derived", "twice")) << "inherited";
    EXPECT_FALSE(rt::respondsTo("Derived", "thrice"));
    auto m = rt::classMethod<int(int)>("Derived", "twice");
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)(21), 42);
    EXPECT_FALSE(rt::classMethod<int(double)>("Derived", "twice")) << "wrong signature";
    EXPECT_FALSE(rt::classMethod<void()>("Derived", "twice"));
    // An override of another signature hides the inherited one.
    rt::addClassMethod<void()>("Derived", "twice", [] {});
    EXPECT_FALSE(rt::classMethod<int(int)>("Derived", "twice"));
    EXPECT_TRUE(rt::classMethod<int(int)>("Base", "twice"));
}

TEST_F(RuntimeTest, SuperclassCycleEndsTheWalk) {
    rt::registerClass({"A", "B", {}, 0});
    rt::registerClass({"B", "A", {}, 0});
    EXPECT_FALSE(rt::conformsTo("A", "P"));
    EXPECT_LE(rt::classHierarchy("A").size(), 64u);
}

}  // namespace
