/*
 * Checks that FFmpeg's libraries stay unmapped until a listed function is first called, and that
 * first calls racing from eight threads all answer. It also checks that the device library loads
 * separately on its own first call and that an explicit load() may be repeated. Each case runs
 * inside EXPECT_EXIT in a child process started under the threadsafe death-test style, so the
 * child begins with no FFmpeg library mapped. The child reports its verdict only through its exit
 * code from std::_Exit, which also skips exit handlers.
 */
#include "platform/ffmpeg/FFmpegLibraries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

namespace {

// Linux only: any line of /proc/self/maps containing the name counts as mapped, so "libavcodec.so"
// matches any versioned file name.
bool ffmpegLibrariesTestMapped(const char* name) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos) return true;
    return false;
}

// Calls with integer, pointer and 64-bit arguments and results, checked against what FFmpeg
// documents for them.
bool ffmpegLibrariesTestCallsAnswer() {
    // 10 × 3 / 4 is 7.5, which AV_ROUND_UP makes 8. This checks a small integer call goes through
    // the entry unchanged.
    if (av_rescale_rnd(10, 3, 4, AV_ROUND_UP) != 8) return false;
    // 2^40 × 48000 / 44100, rounded down, needs full 64-bit arguments and result to pass through
    // untouched.
    if (av_rescale_rnd(INT64_C(1) << 40, 48000, 44100, AV_ROUND_DOWN) != INT64_C(1196747349960))
        return false;
    // A pointer result into libavcodec; null or another name means the call did not reach FFmpeg's
    // function.
    const char* name = avcodec_get_name(AV_CODEC_ID_FLAC);
    if (!name || std::strcmp(name, "flac") != 0) return false;
    // Zero-filled, so strcmp stays within the buffer even if av_strerror writes nothing.
    char text[128] = {};
    if (av_strerror(AVERROR_EOF, text, sizeof text) != 0 || std::strcmp(text, "End of file") != 0)
        return false;
    return true;
}

// A fresh process for each case (the libraries, once loaded, stay for the process's life).
class FFmpegLibrariesTest : public ::testing::Test {
protected:
    // The style is saved and restored in TearDown so tests in the same binary keep whatever style
    // they set.
    void SetUp() override {
        savedStyle_ = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, savedStyle_); }

private:
    std::string savedStyle_;
};

// The first part must see nothing loaded, so it runs before any FFmpeg call in the child.
TEST_F(FFmpegLibrariesTest, NothingIsLoadedUntilTheFirstCallThenEveryCallAnswers) {
    EXPECT_EXIT(
        {
            bool fine = !media::FFmpegLibraries::loaded() && !ffmpegLibrariesTestMapped("libavcodec.so") &&
                        !ffmpegLibrariesTestMapped("libavformat.so") && !ffmpegLibrariesTestMapped("libavutil.so");
            fine = fine && ffmpegLibrariesTestCallsAnswer();
            fine = fine && media::FFmpegLibraries::loaded() && ffmpegLibrariesTestMapped("libavcodec.so");
            // Later calls go straight through.
            fine = fine && ffmpegLibrariesTestCallsAnswer();
            std::_Exit(fine ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The eight threads spin on go so their first FFmpeg calls start together and race for the one
// load.
TEST_F(FFmpegLibrariesTest, FirstCallsFromManyThreadsAtOnceAllAnswer) {
    EXPECT_EXIT(
        {
            std::atomic<bool> go{false};
            std::atomic<int> good{0};
            std::vector<std::thread> threads;
            for (int i = 0; i < 8; ++i)
                threads.emplace_back([&] {
                    while (!go.load()) std::this_thread::yield();
                    // Atomic increment, since all eight threads may count at once.
                    if (ffmpegLibrariesTestCallsAnswer()) ++good;
                });
            go = true;
            for (auto& t : threads) t.join();
            std::_Exit(good.load() == 8 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The first call loads only the main set, so libavdevice must still be absent before
// avdevice_register_all().
TEST_F(FFmpegLibrariesTest, TheDeviceLibraryLoadsOnlyOnTheFirstCallOfOneOfItsFunctions) {
    EXPECT_EXIT(
        {
            bool fine = ffmpegLibrariesTestCallsAnswer() && media::FFmpegLibraries::loaded();
            fine = fine && !media::FFmpegLibraries::devicesLoaded() && !ffmpegLibrariesTestMapped("libavdevice.so");
            // Without the device library, libavformat knows no device inputs.
            fine = fine && av_find_input_format("lavfi") == nullptr;
            avdevice_register_all();
            fine = fine && media::FFmpegLibraries::devicesLoaded() && ffmpegLibrariesTestMapped("libavdevice.so");
            // Its devices are registered with the libavformat the other calls reach.
            fine = fine && av_find_input_format("lavfi") != nullptr;
            std::_Exit(fine ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The second load() must be a no-op; a later call then checks the entries still answer.
TEST_F(FFmpegLibrariesTest, LoadingAheadOfTheFirstCallIsOnceOnly) {
    EXPECT_EXIT(
        {
            media::FFmpegLibraries::load();
            bool fine = media::FFmpegLibraries::loaded();
            media::FFmpegLibraries::load();
            fine = fine && ffmpegLibrariesTestCallsAnswer();
            std::_Exit(fine ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
