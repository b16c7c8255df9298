/*
 * Covers delivery by name and sender in addition order, identity matching for shared pointers,
 * removing and adding observers from inside callbacks, posting from a callback, concurrent posts
 * while observers are added and removed, and the single default centre.
 */
#include "platform/foundation/NotificationCenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/foundation/Object.h"

using fnd::Notification;
using fnd::NotificationCenter;

namespace {

struct Sender : fnd::Object {};

TEST(NotificationCenter, DeliversByNameAndObjectInTheOrderObserversWereAdded) {
    NotificationCenter center;
    int a = 0, b = 0;
    std::vector<std::string> seen;
    auto any = center.addObserver("", nullptr, [&](const Notification& n) { seen.push_back("any:" + n.name); });
    auto fromA = center.addObserver("changed", &a, [&](const Notification& n) {
        seen.push_back("a:" + n.userInfo["k"].stringValue());
    });
    auto allSenders = center.addObserver("changed", nullptr, [&](const Notification&) { seen.push_back("all"); });

    // The first post reaches all three observers in addition order. The post from &b misses the
    // observer bound to &a, and "other" reaches only the every-name observer.
    center.post("changed", &a, fnd::Dictionary{{"k", "v"}});
    center.post("changed", &b);
    center.post("other");
    EXPECT_EQ(seen, (std::vector<std::string>{"any:changed", "a:v", "all", "any:changed", "all", "any:other"}));
}

TEST(NotificationCenter, ObjectsPostedAsSharedPointersAreMatchedByIdentity) {
    NotificationCenter center;
    auto sender = std::make_shared<Sender>();
    auto other = std::make_shared<Sender>();
    std::shared_ptr<fnd::Object> received;
    int calls = 0;
    auto token = center.addObserver("n", sender, [&](const Notification& n) {
        ++calls;
        received = n.objectRef;
        EXPECT_EQ(n.object, sender.get());
    });
    // Only the post from `sender` matches, and objectRef carries it to the callback.
    center.post("n", other);
    center.post("n", sender);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(received, sender);
}

TEST(NotificationCenter, RemovingObserversDuringDeliveryIsSafeAndFinal) {
    NotificationCenter center;
    std::vector<std::string> seen;
    NotificationCenter::Token first, second, third;
    first = center.addObserver("n", nullptr, [&](const Notification&) {
        seen.push_back("first");
        center.removeObserver(first);   // itself
        center.removeObserver(second);  // one not yet called in this post
    });
    second = center.addObserver("n", nullptr, [&](const Notification&) { seen.push_back("second"); });
    third = center.addObserver("n", nullptr, [&](const Notification&) { seen.push_back("third"); });

    // First post: first runs and removes itself and second. Second is still in this post's
    // snapshot but now inactive, so third runs next. Second post: only third is left, hence one
    // observer counted.
    center.post("n");
    center.post("n");
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "third", "third"}));
    EXPECT_EQ(center.observerCount(), 1u);
    center.removeObserver(first);  // already removed: harmless
    center.removeObserver(nullptr);
}

TEST(NotificationCenter, ObserversAddedDuringDeliveryWaitForTheNextPost) {
    NotificationCenter center;
    int late = 0;
    std::vector<NotificationCenter::Token> added;
    auto adder = center.addObserver("n", nullptr, [&](const Notification&) {
        added.push_back(center.addObserver("n", nullptr, [&](const Notification&) { ++late; }));
    });
    // The observer added during this post is not in its snapshot.
    center.post("n");
    EXPECT_EQ(late, 0);
    center.post("n");
    EXPECT_EQ(late, 1);  // the one added by the first post; the second post's new one waits
}

TEST(NotificationCenter, ObserversMayPostFromTheirCallback) {
    NotificationCenter center;
    std::vector<std::string> seen;
    auto outer = center.addObserver("outer", nullptr, [&](const Notification&) {
        seen.push_back("outer");
        // Posts while the outer delivery is still running; no lock is held, so this does not
        // deadlock.
        center.post("inner");
    });
    auto inner = center.addObserver("inner", nullptr, [&](const Notification&) { seen.push_back("inner"); });
    center.post("outer");
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(NotificationCenter, PostsAndRemovalsFromManyThreadsAreSafe) {
    NotificationCenter center;
    std::atomic<int> delivered{0};
    std::atomic<bool> stop{false};
    auto counter = center.addObserver("tick", nullptr, [&](const Notification&) { ++delivered; });
    std::vector<std::thread> threads;
    // Four threads post 2000 times each (8000 in all) while a fifth adds and removes a no-op
    // observer until they finish; the counting observer must see every post.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) center.post("tick");
        });
    threads.emplace_back([&] {
        while (!stop) {
            auto tok = center.addObserver("tick", nullptr, [](const Notification&) {});
            center.removeObserver(tok);
        }
    });
    for (int t = 0; t < 4; ++t) threads[t].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(delivered.load(), 8000);

    // After removal returns, no post that starts later reaches the observer.
    center.removeObserver(counter);
    center.post("tick");
    EXPECT_EQ(delivered.load(), 8000);
}

TEST(NotificationCenter, DefaultCenterIsOneInstance) {
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
}

}  // namespace
