#include "pavirel/controller/PVControllerPeerResources.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A peer whose missing images are `missing`; each load finishes when the test says so.
struct Loads {
    std::set<uint32_t> missing;
    std::vector<uint32_t> started;
    std::vector<PVPeerImageChain::Done> pending;
    int arrived = 0;
    void run() {
        PVPeerImageChain::run([this] { return missing; },
                              [this](uint32_t id, PVPeerImageChain::Done done) {
                                  started.push_back(id);
                                  pending.push_back(std::move(done));
                              },
                              [this] { ++arrived; });
    }
    void finish(bool failed) {
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        if (!failed) missing.erase(started.back());
        done(failed);
    }
};

}  // namespace

TEST(PVPeerImageChain, LoadsTheAppIconFirstThenOneImageAtATime) {
    Loads l;
    l.missing = {7, 1, 5};
    l.run();
    EXPECT_EQ(l.started, std::vector<uint32_t>{1});
    l.finish(false);
    EXPECT_EQ(l.started, (std::vector<uint32_t>{1, 5}));
    l.finish(false);
    l.finish(false);
    EXPECT_EQ(l.started, (std::vector<uint32_t>{1, 5, 7}));
    EXPECT_EQ(l.arrived, 3);
    EXPECT_TRUE(l.pending.empty());
}

TEST(PVPeerImageChain, AFailedLoadEndsTheChainAndNoIDIsAskedTwice) {
    Loads l;
    l.missing = {1, 5};
    l.run();
    l.finish(true);
    EXPECT_EQ(l.started, std::vector<uint32_t>{1});
    EXPECT_TRUE(l.pending.empty());
    // A load that arrives without removing its ID from the missing set is not asked again.
    Loads again;
    again.missing = {9};
    again.run();
    auto done = std::move(again.pending.front());
    again.pending.clear();
    done(false);
    EXPECT_EQ(again.started, std::vector<uint32_t>{9});
}
