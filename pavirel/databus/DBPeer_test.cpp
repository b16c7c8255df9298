/*
 * Checks DBPeer on its own, without discovery: which TXT sequence numbers an update may carry,
 * that raw TXT updates land on the main queue, that `present` is announced only on change, the
 * description and address texts per peer type, appsToBeLogged with and without metadata, and that
 * the base matchesAddress stops the process.
 */
#include "pavirel/databus/DBPeer.h"

#include <gtest/gtest.h>

#include "pavirel/databus/DBLocalEndpoint.h"
#include "pavirel/databus/DBPeerIP.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/net/SocketAddress.h"

namespace {

using Bytes = std::vector<uint8_t>;

fnd::Dictionary txtWithSequence(const std::string& seq) {
    fnd::Dictionary d;
    d.set("sequence", fnd::Value(fnd::Data(seq.begin(), seq.end())));
    return d;
}

// A fresh peer has no metadata, so "sequence" appearing means the update was taken. Worked cases:
// 4294967295 to 0 is one step ahead after wrap-around; 0 to 2147483648 is exactly 2^31 apart,
// which serial arithmetic does not order, so it is refused; 2147483647 is 2^31-1 ahead and taken.
TEST(DBPeer, SequenceRulesForTxtUpdates) {
    struct Case {
        uint32_t stored;
        std::string incoming;
        bool taken;
    } cases[] = {
        {5, "5", false},                                     // equal
        {5, "4", false},                                     // older
        {5, "6", true},           {4294967295u, "0", true},  // wrap-around
        {0, "2147483648", false},                            // too distant
        {0, "2147483647", true},
    };
    auto endpoint = DBLocalEndpoint::make("Host");
    for (const auto& c : cases) {
        // A new peer per case keeps a sequence taken in one case from affecting the next.
        auto peer = DBPeer::make(endpoint);
        peer->setMetadataSequenceNumber(c.stored);
        peer->applyMetadataUpdate(txtWithSequence(c.incoming));
        EXPECT_EQ(peer->metadata().contains("sequence"), c.taken) << c.stored << " " << c.incoming;
    }
}

TEST(DBPeer, EmptyTxtClearsMetadataAndUpdatesArriveOnMain) {
    dispatch::VirtualClock clock;
    auto endpoint = DBLocalEndpoint::make("Host");
    auto peer = DBPeer::make(endpoint);
    peer->applyMetadataUpdate(txtWithSequence("1"));
    ASSERT_FALSE(peer->metadata().empty());
    int changes = 0;
    auto token =
        peer->observe("metadata", fnd::ObservingOptions::New, [&](const fnd::KeyValueChange&) { ++changes; });
    // The update carries no readable metadata, so nothing is posted yet; once the main queue runs,
    // the metadata is cleared and observers hear of it exactly once.
    peer->netServiceDidUpdateTXTRecordData(Bytes{0});
    EXPECT_EQ(changes, 0);  // applied on the main queue
    // The virtual clock drains the main queue, where the decoded update is applied.
    clock.runUntilIdle();
    EXPECT_TRUE(peer->metadata().empty());
    EXPECT_EQ(changes, 1);
}

TEST(DBPeer, PresentIsAnnouncedOnlyOnChange) {
    auto peer = DBPeer::make(DBLocalEndpoint::make("Host"));
    int changes = 0;
    auto token =
        peer->observe("present", fnd::ObservingOptions::New, [&](const fnd::KeyValueChange&) { ++changes; });
    // Counting: false to false is no change, false to true one, true to true none, true to false
    // two.
    peer->setPresent(false);
    peer->setPresent(true);
    peer->setPresent(true);
    peer->setPresent(false);
    EXPECT_EQ(changes, 2);
}

TEST(DBPeer, DescriptionsAndAddressTexts) {
    auto endpoint = DBLocalEndpoint::make("Host");
    auto peer = DBPeer::make(endpoint);
    peer->setName("Player");
    peer->setDeviceName("Studio iPad");
    peer->setAddress(net::SocketAddress::loopbackV4(5000).keyBytes());
    struct Case {
        int32_t type;
        std::string start;
    } cases[] = {{-1, "<Peer Player (stand-in) 0x"},
                 {0, "<Peer Player (local) 0x"},
                 {1, "<Peer Player (Studio iPad, 127.0.0.1:5000) 0x"},
                 {2, "<Peer Player (self) 0x"},
                 {7, "<Peer Player (stand-in) 0x"}};
    for (const auto& c : cases) {
        peer->setType(c.type);
        EXPECT_EQ(peer->description().rfind(c.start, 0), 0u) << peer->description();
    }
    // IPv6 addresses are written without brackets, so the port follows the last colon; 20 bytes
    // match neither the 16- nor the 28-byte form and give nullopt.
    EXPECT_EQ(DBPeer::stringFromPeerAddress(net::SocketAddress::loopbackV6(80).keyBytes()), "::1:80");
    EXPECT_EQ(DBPeer::stringFromPeerAddress(Bytes(20, 0)), std::nullopt);
    EXPECT_TRUE(DBPeerTypeIsLocal(0) && DBPeerTypeIsLocal(2) && !DBPeerTypeIsLocal(1));
    EXPECT_TRUE(DBPeerTypeIsRemote(1) && !DBPeerTypeIsRemote(0));
}

TEST(DBPeer, AppsToBeLogged) {
    auto peer = DBPeer::make(DBLocalEndpoint::make("Host"));
    // No metadata gives nullopt; metadata lacking "appsToBeLogged" gives an empty array.
    EXPECT_EQ(peer->appsToBeLogged(), std::nullopt);
    fnd::Dictionary m;
    m.set("displayName", fnd::Value(fnd::Data{'x'}));
    peer->setMetadata(m);
    EXPECT_EQ(peer->appsToBeLogged(), fnd::Array{});
}

TEST(DBPeer, BaseMatchIsAbstract) {
#if defined(__SANITIZE_THREAD__)
    // Death tests fork, which ThreadSanitizer does not allow in a process with threads.
    GTEST_SKIP() << "ThreadSanitizer refuses death tests (they fork a threaded process)";
#endif
    auto peer = DBPeer::make(DBLocalEndpoint::make("Host"));
    EXPECT_DEATH(peer->matchesAddress({}, true), "Please implement that in subclasses!");
}

}  // namespace
