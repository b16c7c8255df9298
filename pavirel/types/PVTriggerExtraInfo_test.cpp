/*
 * Checks the writer's exact bytes and its round trip through the reader. Then reads prefixes of a
 * full record to show that each field takes its value only once its bytes are present.
 */
#include "pavirel/types/PVTriggerExtraInfo.h"

#include <gtest/gtest.h>

namespace {

TEST(PVTriggerExtraInfo, WritesThirteenBytes) {
    PVTriggerExtraInfo info{2, 3, true, 0x0A0B0C0D, false, true, true};
    std::vector<uint8_t> r = PVWriteTriggerExtraInfo(info);
    // The ID is written least significant byte first: 0x0A0B0C0D becomes 0D 0C 0B 0A.
    EXPECT_EQ(r, (std::vector<uint8_t>{3, 3, 29, 2, 3, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0, 1, 1}));
    EXPECT_EQ(PVReadTriggerExtraInfo(r), info);
}

TEST(PVTriggerExtraInfo, ShortRecordsReadFieldByField) {
    // Both hub flags are 0 here, so lengths 11 and 12 show them turning from their default 1 to 0.
    const std::vector<uint8_t> full = {3, 3, 29, 2, 3, 1, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 1};
    struct Case {
        size_t length;
        std::optional<PVTriggerExtraInfo> info;
    };
    const Case cases[] = {
        {0, std::nullopt},
        {3, std::nullopt},
        {4, PVTriggerExtraInfo{2, 0, false, 0, true, true, false}},
        {5, PVTriggerExtraInfo{2, 3, false, 0, true, true, false}},
        {6, PVTriggerExtraInfo{2, 3, true, 0, true, true, false}},
        {9, PVTriggerExtraInfo{2, 3, true, 0, true, true, false}},  // a partial ID reads 0
        {10, PVTriggerExtraInfo{2, 3, true, 0x0A0B0C0D, true, true, false}},
        {11, PVTriggerExtraInfo{2, 3, true, 0x0A0B0C0D, false, true, false}},
        {12, PVTriggerExtraInfo{2, 3, true, 0x0A0B0C0D, false, false, false}},
        {13, PVTriggerExtraInfo{2, 3, true, 0x0A0B0C0D, false, false, true}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> r(full.begin(), full.begin() + ptrdiff_t(c.length));
        EXPECT_EQ(PVReadTriggerExtraInfo(r), c.info) << c.length;
    }
}

}  // namespace
