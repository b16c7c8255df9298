#include "pavirel/controller/PVGraphReplayGuard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using PVGraphReplayGuardVerdict = PVGraphReplayGuard::Verdict;

// A graph's bytes: its sequence and a body that tells graphs apart, as a hub's signature does.
std::vector<uint8_t> PVGraphReplayGuardGraph(uint8_t sequence, uint32_t body) {
    return {3, 3, 7, sequence, uint8_t(body), uint8_t(body >> 8), uint8_t(body >> 16), uint8_t(body >> 24)};
}

const int PVGraphReplayGuardHub = 0;
const int PVGraphReplayGuardOther = 1;

}  // namespace

// The hub's graphs through more than one turn of the 8-bit sequence: each is new when it
// comes, and every earlier one stays refused, however far behind its number lies.
TEST(PVGraphReplayGuardTest, OldGraphsStayRefusedAfterTheSequenceComesRound) {
    PVGraphReplayGuard guard;
    const void* hub = &PVGraphReplayGuardHub;
    for (uint32_t n = 0; n < 600; ++n) {
        const auto g = PVGraphReplayGuardGraph(uint8_t(n), n);
        ASSERT_EQ(guard.check(hub, 1, uint8_t(n), g), PVGraphReplayGuardVerdict::New) << n;
        guard.applied(hub, 1, uint8_t(n), g);
        ASSERT_EQ(guard.check(hub, 1, uint8_t(n), g), PVGraphReplayGuardVerdict::Again) << n;
    }
    // 599 is the last; 471 lies 128 behind (serial arithmetic takes it for ahead), 343 lies
    // 256 behind (the same number as the last), 200 and 10 even further.
    for (uint32_t old : {598u, 480u, 472u, 471u, 400u, 344u, 343u, 200u, 10u, 0u}) {
        const auto verdict = guard.check(hub, 1, uint8_t(old), PVGraphReplayGuardGraph(uint8_t(old), old));
        EXPECT_TRUE(verdict == PVGraphReplayGuardVerdict::Stale || verdict == PVGraphReplayGuardVerdict::Replayed)
            << old;
    }
    // A graph never seen is new, whatever its number (the hub's next one, or one far ahead).
    EXPECT_EQ(guard.check(hub, 1, uint8_t(600), PVGraphReplayGuardGraph(uint8_t(600), 600)),
              PVGraphReplayGuardVerdict::New);
    EXPECT_EQ(guard.check(hub, 1, uint8_t(599 + 127), PVGraphReplayGuardGraph(uint8_t(599 + 127), 9999)),
              PVGraphReplayGuardVerdict::New);
}

// A new session of the sender (a hub that quit and came back) or another sender starts
// afresh: its first graph is obeyed although its number lies behind.
TEST(PVGraphReplayGuardTest, ANewSessionOrSenderStartsAfresh) {
    struct Case {
        const void* sender;
        uint64_t session;
        PVGraphReplayGuardVerdict verdict;
    };
    const void* hub = &PVGraphReplayGuardHub;
    const void* other = &PVGraphReplayGuardOther;
    const Case cases[] = {
        {hub, 1, PVGraphReplayGuardVerdict::Stale},
        {hub, 2, PVGraphReplayGuardVerdict::New},
        {other, 1, PVGraphReplayGuardVerdict::New},
    };
    for (const auto& c : cases) {
        PVGraphReplayGuard guard;
        for (uint8_t s = 1; s <= 5; ++s) guard.applied(hub, 1, s, PVGraphReplayGuardGraph(s, s));
        EXPECT_EQ(guard.check(c.sender, c.session, 1, PVGraphReplayGuardGraph(1, 1000)), c.verdict);
    }
    // Once the new session is followed, the old one's graphs are another session's.
    PVGraphReplayGuard guard;
    for (uint8_t s = 1; s <= 5; ++s) guard.applied(hub, 1, s, PVGraphReplayGuardGraph(s, s));
    guard.applied(hub, 2, 1, PVGraphReplayGuardGraph(1, 1000));
    guard.applied(hub, 2, 2, PVGraphReplayGuardGraph(2, 1001));
    EXPECT_EQ(guard.check(hub, 2, 1, PVGraphReplayGuardGraph(1, 1000)), PVGraphReplayGuardVerdict::Stale);
    EXPECT_EQ(guard.check(hub, 2, 2, PVGraphReplayGuardGraph(2, 1001)), PVGraphReplayGuardVerdict::Again);
    EXPECT_EQ(guard.check(hub, 2, 3, PVGraphReplayGuardGraph(3, 1002)), PVGraphReplayGuardVerdict::New);
    guard.reset();
    EXPECT_EQ(guard.check(hub, 2, 1, PVGraphReplayGuardGraph(1, 1000)), PVGraphReplayGuardVerdict::New);
}
