#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"

#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/crash/ElfImage.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"

namespace {

class ZVZBinaryImageTest : public ::testing::Test {
  protected:
    void SetUp() override { log_.readOnly().initialized.store(true); }
    static ZVZBinaryImageDetails image(uintptr_t base, uint64_t size) {
        ZVZBinaryImageDetails details{};
        details.node = ZVZBinaryImageRuntimeNode{base, size, 0, 0, 0, ZVZBinaryImageFormatELF};
        return details;
    }
    std::filesystem::path dir_ = zvz_test::makeScratchDirectory("binary-image");
    zvz_test::ScopedLogContext log_{dir_};
};

TEST_F(ZVZBinaryImageTest, UnloadTakesTheLiveSlotEvenAfterAReloadAtTheSameBase) {
    const uintptr_t base = 0x10000000;
    ZVZBinaryImageRuntimeNode found{};
    ZVZBinaryImageDetails first = image(base, 0x1000);
    ASSERT_TRUE(ZVZBinaryImageStoreNode(true, &first));
    ASSERT_TRUE(ZVZBinaryImageStoreNode(false, &first));
    EXPECT_FALSE(ZVZBinaryImageSafeFindImageForAddress(base + 0x10, &found));
    // Reloaded at the same base, larger: a new slot; the dead one never matches again.
    ZVZBinaryImageDetails reloaded = image(base, 0x3000);
    ASSERT_TRUE(ZVZBinaryImageStoreNode(true, &reloaded));
    ASSERT_TRUE(ZVZBinaryImageSafeFindImageForAddress(base + 0x2000, &found));
    EXPECT_EQ(found.size, 0x3000u);
    auto& nodes = log_.writable().binaryImage.nodes;
    EXPECT_EQ(nodes[0].baseAddress.load(), base);
    EXPECT_EQ(nodes[0].size.load(), 0u);
    EXPECT_EQ(nodes[1].size.load(), 0x3000u);
    // The second unload withdraws the live node: nothing of the image stays reachable.
    ASSERT_TRUE(ZVZBinaryImageStoreNode(false, &reloaded));
    EXPECT_EQ(nodes[1].size.load(), 0u);
    EXPECT_FALSE(ZVZBinaryImageSafeFindImageForAddress(base + 0x2000, &found));
    EXPECT_FALSE(ZVZBinaryImageStoreNode(false, &reloaded));  // nothing live left to unload
    // Past the end and below the base are not found.
    ZVZBinaryImageDetails other = image(0x20000000, 0x100);
    ASSERT_TRUE(ZVZBinaryImageStoreNode(true, &other));
    EXPECT_TRUE(ZVZBinaryImageSafeFindImageForAddress(0x200000FF, &found));
    EXPECT_FALSE(ZVZBinaryImageSafeFindImageForAddress(0x20000100, &found));
    EXPECT_FALSE(ZVZBinaryImageSafeFindImageForAddress(0x1FFFFFFF, &found));
}

TEST_F(ZVZBinaryImageTest, TheTableHoldsFiveHundredTwelveLoads) {
    for (uintptr_t i = 0; i < kZVZBinaryImageNodeCount; ++i) {
        ZVZBinaryImageDetails details = image(0x10000000 + 0x10000 * i, 0x1000);
        ASSERT_TRUE(ZVZBinaryImageStoreNode(true, &details)) << i;
    }
    ZVZBinaryImageDetails more = image(0x7000000, 0x1000);
    EXPECT_FALSE(ZVZBinaryImageStoreNode(true, &more));
    EXPECT_NE(log_.log().find("Unable to track a loaded node"), std::string::npos);
}

TEST_F(ZVZBinaryImageTest, FindsALoadedImageByItsUUID) {
    crashrt::ImageFacts libc;
    ASSERT_TRUE(
        crashrt::loadedImageFactsForAddress(reinterpret_cast<uintptr_t>(&gnu_get_libc_version), libc));
    ZVZBinaryImageDetails details{};
    ASSERT_TRUE(ZVZBinaryImageFindImageForUUID(libc.uuidText, &details));
    EXPECT_EQ(details.node.baseAddress, libc.base);
    EXPECT_EQ(details.node.ehFrame, libc.ehFrameHeader);
    EXPECT_STREQ(details.uuidString, libc.uuidText);
    EXPECT_FALSE(ZVZBinaryImageFindImageForUUID("00000000000000000000000000000001", &details));
    EXPECT_FALSE(ZVZBinaryImageFindImageForUUID(nullptr, &details));
    EXPECT_NE(log_.log().find("null input"), std::string::npos);
}

// The queue's lines and a crash-time lookup's line may be written at the same moment by
// different threads: each line must reach the file in a single write call, or the other
// writer's pieces land inside it. A packet socket as the record file keeps every write
// call apart, so the test sees how each line was written.
TEST_F(ZVZBinaryImageTest, EveryRecordLineReachesTheFileInOneWrite) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    log_.writable().binaryImage.fileDescriptor.store(ends[0]);

    ZVZBinaryImageDetails details = image(0x10000000, 0x1000);
    std::memcpy(details.uuidString, "00112233445566778899aabbccddeeff", 33);
    const std::string longPath = "/opt/" + std::string(3000, 'p') + "/libwide\"quote\".so";
    ZVZBinaryImageRecordSlice(true, &details, longPath.c_str());
    ZVZBinaryImageRecordSlice(false, &details, "/usr/lib/libgone.so");
    // Crash time: the table does not hold this program yet, the loader's list does.
    ZVZBinaryImageRuntimeNode found{};
    ASSERT_TRUE(ZVZBinaryImageSafeFindImageForAddress(reinterpret_cast<uintptr_t>(&ZVZBinaryImageTest::image),
                                                      &found));
    log_.writable().binaryImage.fileDescriptor.store(-1);
    close(ends[0]);

    std::vector<std::string> writes;
    char packet[65536];
    for (ssize_t n; (n = recv(ends[1], packet, sizeof(packet), MSG_DONTWAIT)) > 0;)
        writes.emplace_back(packet, size_t(n));
    close(ends[1]);
    ASSERT_EQ(writes.size(), 3u);
    const char* kinds[] = {"load", "unload", "load"};
    for (size_t i = 0; i < writes.size(); ++i) {
        ASSERT_EQ(writes[i].back(), '\n') << writes[i];
        EXPECT_EQ(writes[i].find('\n'), writes[i].size() - 1) << "one line per write";
        fnd::Array lines = ZVZFileParseSections(writes[i]);
        ASSERT_EQ(lines.size(), 1u) << writes[i];
        ASSERT_TRUE(lines[0].dictionary().contains(kinds[i])) << writes[i];
    }
    EXPECT_EQ(ZVZFileParseSections(writes[0])[0]["load"]["path"].string(), longPath);
    EXPECT_EQ(ZVZFileParseSections(writes[2])[0]["load"]["base"].unsignedValue(), found.baseAddress);
}

}  // namespace
