/*
 * Checks three things: writes through one half show in the other, each forced failure step leaves
 * no mapping of the memory file and no extra live count behind, and lengths of 0 or not a page
 * multiple are refused.
 */
#include "platform/foundation/MirroredMapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace {

// Lines of /proc/self/maps naming our memory file: what the process really holds.
int mappedRingLines() {
    // Counts entries of /proc/self/maps by the memory file's name, independent of the library's
    // own counter.
    std::ifstream maps("/proc/self/maps");
    int n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("larkspan-ring") != std::string::npos) ++n;
    return n;
}

TEST(MirroredMapping, BothHalvesAreTheSameMemory) {
    const size_t len = fnd::pageSize() * 2;
    auto* base = static_cast<uint8_t*>(fnd::mapMirrored(len));
    ASSERT_NE(base, nullptr);
    // Twenty bytes from len - 10 cover the last 10 bytes of the lower half and, through the
    // mirror, base[0..9]; base[10] keeps the zero fill.
    std::memset(base + len - 10, 0x5A, 20);  // runs over the end into the mirror
    EXPECT_EQ(base[0], 0x5A);
    EXPECT_EQ(base[9], 0x5A);
    EXPECT_EQ(base[10], 0);
    base[3] = 7;
    EXPECT_EQ(base[len + 3], 7);
    fnd::unmapMirrored(base, len);
}

TEST(MirroredMapping, AFailedStepReleasesWhatItMade) {
    const size_t len = fnd::pageSize();
    const int before = mappedRingLines();
    const int live = fnd::liveMirroredMappings();
    for (auto step : {fnd::MirrorStep::Reserve, fnd::MirrorStep::CreateMemory, fnd::MirrorStep::MapLower,
                      fnd::MirrorStep::MapUpper, fnd::MirrorStep::Misplaced}) {
        fnd::failNextMirrorMaps(step, 1);
        fnd::MirrorFailure failure;
        EXPECT_EQ(fnd::mapMirrored(len, &failure), nullptr);
        EXPECT_EQ(failure.step, step);
        EXPECT_EQ(mappedRingLines(), before) << "step " << int(step);
    }
    // Disarms the hook so that the final map succeeds.
    fnd::failNextMirrorMaps(fnd::MirrorStep::None, 0);
    EXPECT_EQ(fnd::liveMirroredMappings(), live);
    void* ok = fnd::mapMirrored(len);
    EXPECT_NE(ok, nullptr);
    fnd::unmapMirrored(ok, len);
}

TEST(MirroredMapping, RefusesLengthsThatAreNotWholePages) {
    EXPECT_EQ(fnd::mapMirrored(0), nullptr);
    EXPECT_EQ(fnd::mapMirrored(fnd::pageSize() + 1), nullptr);
}

}  // namespace
