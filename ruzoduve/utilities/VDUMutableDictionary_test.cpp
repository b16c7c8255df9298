/*
 * Checks VDUMutableDictionary: a read after a write from the same thread sees the write,
 * dictionary() returns a snapshot, description formats empty and single-entry maps, four threads
 * write and read together, and reading from a block on the dictionary's own queue stops the
 * process.
 */
#include "ruzoduve/utilities/VDUMutableDictionary.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(VDUMutableDictionaryTest, ReadAfterWriteFromTheSameThreadSeesIt) {
    VDUMutableDictionary<> d;
    EXPECT_FALSE(d.objectForKey("a"));
    // setObject only posts the write; the next objectForKey runs after it on the same serial
    // queue, so it sees the value.
    d.setObject(fnd::Value(1), "a");
    EXPECT_EQ(d.objectForKey("a"), fnd::Value(1));
    EXPECT_EQ(d["a"], fnd::Value(1));
    d.setObject(fnd::Value("two"), "a");
    EXPECT_EQ(d.count(), 1u);
    EXPECT_EQ(d.objectForKey("a"), fnd::Value("two"));
    d.removeObjectForKey("a");
    EXPECT_FALSE(d.objectForKey("a"));
    d.setObject(1, "x");
    d.setObject(2, "y");
    d.removeAllObjects();
    EXPECT_EQ(d.count(), 0u);
}

TEST(VDUMutableDictionaryTest, DictionaryIsASnapshot) {
    VDUMutableDictionary<std::string, std::shared_ptr<int>> d;
    d.setObject(std::make_shared<int>(1), "one");
    // The snapshot is a copy of the map. The later insert and removal change only the dictionary,
    // which ends with one entry ("two") while the snapshot keeps "one".
    auto snapshot = d.dictionary();
    d.setObject(std::make_shared<int>(2), "two");
    d.removeObjectForKey("one");
    EXPECT_EQ(snapshot.size(), 1u);
    EXPECT_EQ(*snapshot.at("one"), 1);
    EXPECT_EQ(d.count(), 1u);
}

TEST(VDUMutableDictionaryTest, Description) {
    VDUMutableDictionary<> d;
    EXPECT_EQ(d.description(), "{}");
    d.setObject("v", "k");
    EXPECT_EQ(d.description(), "{\n    k = v;\n}");
}

TEST(VDUMutableDictionaryTest, ManyThreadsReadAndWrite) {
    VDUMutableDictionary<int, int> d;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Keys t*1000+i with i below 500 never collide between threads, so the four
                // threads leave 4 × 500 = 2000 distinct keys.
                d.setObject(i, t * 1000 + i);
                auto v = d.objectForKey(t * 1000 + i);
                ASSERT_TRUE(v);
                EXPECT_EQ(*v, i);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(d.count(), 2000u);
}

// An object whose moves read the dictionary: storing it makes the dictionary's own queue
// read the dictionary.
struct Reentrant;
// Lets Reentrant's copies and moves reach the dictionary; it is set only in the death test.
VDUMutableDictionary<std::string, Reentrant>* reentrantDictionary = nullptr;
struct Reentrant {
    Reentrant() = default;
    Reentrant(const Reentrant&) { touch(); }
    Reentrant(Reentrant&&) noexcept { touch(); }
    Reentrant& operator=(const Reentrant&) {
        touch();
        return *this;
    }
    Reentrant& operator=(Reentrant&&) noexcept {
        touch();
        return *this;
    }
    std::string description() const { return "Reentrant"; }
    // Reads the dictionary whenever a Reentrant is copied or moved, including inside
    // insert_or_assign on the dictionary's own queue.
    static void touch() {
        if (reentrantDictionary) (void)reentrantDictionary->count();
    }
};

TEST(VDUMutableDictionaryDeathTest, ReadingFromItsOwnQueueStops) {
    // The threadsafe style re-runs the test binary for the death check, which is needed because
    // the dictionary's queue has threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto readFromOwnQueue = [] {
        VDUMutableDictionary<std::string, Reentrant> d;
        reentrantDictionary = &d;
        // Moving the object into the block calls touch on the caller's thread, where the read
        // succeeds; the move inside insert_or_assign then runs on the queue, and that read
        // triggers the assertion.
        d.setObject(Reentrant{}, "k");
        (void)d.count();
    };
    EXPECT_DEATH(readFromOwnQueue(), "read from a block on its own queue");
}

}  // namespace
