/*
 * Tests the shared tracker through a fixture that records every listener event and counts
 * change-handler calls. It then checks the crash-time link-map lookup against the loader-based
 * lookup and the signal-safe MD5 against fixed digests. Because the tracker is the process-wide
 * singleton, SetUp replays the loaded images into events_ and TearDown detaches both callbacks.
 */
#include "platform/crash/ImageTracker.h"

#include <dlfcn.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/crash/SignalSafeMd5.h"

namespace {

const char* const kImageTrackerTestLibrary = LK_BINARY_DIR "/fixtures/unwind/libzvz-unwind-test.so";

struct ImageTrackerTestEvent {
    bool added;
    std::string path;
    uintptr_t base;
};

class ImageTrackerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // start calls the lambda for every loaded image before it returns, so events_ already
        // holds the whole replay when a test body begins.
        tracker_.start([this](bool added, const crashrt::TrackedImage& image) {
            events_.push_back({added, image.path, image.facts.base});
        });
        tracker_.setChangeHandler([this] { ++changes_; });
    }
    void TearDown() override {
        tracker_.stop();
        tracker_.setChangeHandler(nullptr);
    }
    int count(bool added, const std::string& path) const {
        int n = 0;
        for (const auto& event : events_) n += event.added == added && event.path == path ? 1 : 0;
        return n;
    }
    crashrt::ImageTracker& tracker_ = crashrt::ImageTracker::shared();
    std::vector<ImageTrackerTestEvent> events_;
    int changes_ = 0;
};

TEST_F(ImageTrackerTest, StartReplaysTheLoadedImagesAndChecksFollowOpenAndClose) {
    ASSERT_GE(events_.size(), 3u);
    EXPECT_EQ(events_[0].path, "");  // the main program first
    for (const auto& event : events_) EXPECT_TRUE(event.added);
    events_.clear();
    EXPECT_FALSE(tracker_.check());  // the loader's counters have not moved

    void* library = crashrt::ImageTracker::openSharedObject(kImageTrackerTestLibrary, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    // openSharedObject calls the handler before it returns, so the count is 1 before any check has
    // run.
    EXPECT_EQ(changes_, 1);
    EXPECT_TRUE(tracker_.check());
    EXPECT_EQ(count(true, kImageTrackerTestLibrary), 1);
    EXPECT_EQ(events_.size(), 1u);
    // A second check sees the counters the previous one stored and reports nothing.
    EXPECT_FALSE(tracker_.check());

    EXPECT_EQ(crashrt::ImageTracker::closeSharedObject(library), 0);
    EXPECT_EQ(changes_, 2);
    EXPECT_TRUE(tracker_.check());
    EXPECT_EQ(count(false, kImageTrackerTestLibrary), 1);
    // The load and the unload each gave exactly one event, so nothing else in the image list moved
    // meanwhile.
    EXPECT_EQ(events_.size(), 2u);
}

TEST_F(ImageTrackerTest, TheLinkMapGivesTheLoadersFactsWithoutItsLock) {
    // The C library and the C++ library, as the loader lists them.
    for (uintptr_t address : {reinterpret_cast<uintptr_t>(&gnu_get_libc_version),
                              reinterpret_cast<uintptr_t>(&std::set_terminate)}) {
        crashrt::ImageFacts expected, found;
        char expectedPath[1024] = {}, foundPath[1024] = {};
        ASSERT_TRUE(
            crashrt::loadedImageFactsForAddress(address, expected, expectedPath, sizeof(expectedPath)));
        ASSERT_TRUE(crashrt::linkMapImageForAddress(address, found, foundPath, sizeof(foundPath)));
        EXPECT_EQ(found.base, expected.base);
        EXPECT_EQ(found.size, expected.size);
        EXPECT_EQ(found.ehFrameHeader, expected.ehFrameHeader);
        EXPECT_STREQ(found.uuidText, expected.uuidText);
        EXPECT_STREQ(foundPath, expectedPath);
    }
    // The main program: its path instead of the loader's empty name.
    crashrt::ImageFacts main, found;
    ASSERT_TRUE(crashrt::mainExecutableFacts(main));
    char path[1024] = {}, mainPath[1024] = {};
    // base + 64 lies inside the main program's lowest PT_LOAD, so the lookup must take the first
    // link-map entry, whose loader name is empty.
    ASSERT_TRUE(crashrt::linkMapImageForAddress(main.base + 64, found, path, sizeof(path)));
    crashrt::mainExecutablePath(mainPath, sizeof(mainPath));
    EXPECT_STREQ(path, mainPath);
    EXPECT_EQ(found.base, main.base);
    EXPECT_STREQ(found.uuidText, main.uuidText);
    // 4096 passes the first-page check but lies in no loaded image.
    EXPECT_FALSE(crashrt::linkMapImageForAddress(4096, found, path, sizeof(path)));
}

TEST(SignalSafeMd5Test, KnownDigests) {
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    for (const auto& c : cases) {
        crashrt::SignalSafeMd5 md5;
        // The 1000-byte input spans several 64-byte MD5 blocks and ends partway through one, so
        // partial-block buffering and the final padding both run.
        md5.update(c.text.data(), c.text.size());
        uint8_t digest[16];
        md5.finish(digest);
        char text[33];
        crashrt::uuidText(digest, text);
        EXPECT_STREQ(text, c.digest) << c.text.size();
    }
}

}  // namespace
