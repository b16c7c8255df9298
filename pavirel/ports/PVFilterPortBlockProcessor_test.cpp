#include "pavirel/ports/PVFilterPortBlockProcessor.h"

#include <gtest/gtest.h>

#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"

// Every processed block reaches the monitor ring, whether or not it is produced for the
// output (a port that has fully faded out still feeds a monitor that is being heard).
TEST(PVFilterPortBlockProcessor, TheMonitorHearsEveryBlockProducedOrNot) {
    const audio::StreamFormat format = PVAudioStreamFormatStereoFloat(44100);
    int blocks = 0;
    PVFilterPortBlockProcessor processor([&](audio::BufferList*, uint32_t, const audio::TimeStamp*) { ++blocks; },
                                         256);
    processor.configure(format);
    PVCircularBuffer monitor{};
    ASSERT_TRUE(PVBInit(&monitor, 65536));
    audio::BufferList* input = PVAudioBufferListCreate(format, 512);
    audio::TimeStamp stamp;
    for (bool produce : {true, false}) {
        SCOPED_TRACE(produce ? "produced" : "not produced");
        PVBClear(&monitor);
        ASSERT_TRUE(processor.appendInput(input, 512, &stamp));
        EXPECT_EQ(processor.processBlocks(false, produce, &monitor), 2u);
        EXPECT_EQ(PVBPeekBL(&monitor, nullptr, format), 512u);
    }
    EXPECT_EQ(blocks, 4);
    PVAudioBufferListRelease(input);
    PVBCleanup(&monitor);
}
