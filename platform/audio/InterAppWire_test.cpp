// The names a host finds in the shared node directory: only what the node server writes is
// a node; anything else a process may leave there is not.
#include "platform/audio/InterAppWire.h"

#include <gtest/gtest.h>

namespace {

using audio::interapp::NodeName;

TEST(InterAppWireNodeName, OnlyTheServersNamesAreNodes) {
    const std::string lksp = audio::interapp::nodePrefix(0x61757267, 0x6c6b7370, 0x76646c6b);
    NodeName name;
    ASSERT_TRUE(audio::interapp::parseNodeName(lksp + "4242-0", &name));
    EXPECT_EQ(name.type, 0x61757267u);
    EXPECT_EQ(name.subtype, 0x6c6b7370u);
    EXPECT_EQ(name.manufacturer, 0x76646c6bu);
    EXPECT_EQ(name.pid, 4242);
    EXPECT_EQ(name.index, 0);
    ASSERT_TRUE(audio::interapp::parseNodeName(lksp + "1-12", &name));
    EXPECT_EQ(name.index, 12);

    const struct {
        std::string text;
        const char* why;
    } refused[] = {
        {"", "empty"},
        {lksp, "no process"},
        {lksp + "4242", "no index"},
        {lksp + "4242-", "empty index"},
        {lksp + "0-1", "process 0"},
        {lksp + "4242-1.tmp", "trailing text"},
        {lksp + "-1-1", "negative process"},
        {lksp + "1234567890-1", "process beyond nine digits"},
        {"6175726-6c6b7370-76646c6b-1-1", "short code"},
        {"61757267-6C6B7370-76646c6b-1-1", "upper-case hex (the server writes lower case)"},
        {"6175726g-6c6b7370-76646c6b-1-1", "not hex"},
        {"61757267_6c6b7370-76646c6b-1-1", "wrong separator"},
    };
    for (const auto& c : refused) EXPECT_FALSE(audio::interapp::parseNodeName(c.text, &name)) << c.why;
}

}  // namespace
