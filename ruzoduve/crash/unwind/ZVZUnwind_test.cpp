/*
 * Tests the stack walk driven through ZVZUnwindInit and ZVZUnwindNextFrame over frame-pointer
 * chains built in a heap vector, along with the memory and context accessors it relies on.
 * ZVZUnwindTestStack lays out a chain and makes a thread context that points at it;
 * ZVZUnwindTestWalk drains the walker into a list of pcs and, optionally, repeat counts. The tests
 * cover ending normally at a zero fp, refusing invalid registers and first-page addresses, folding
 * a long recursive run when a thread is recorded, and the frame cap. Each test sends the log to a
 * scratch directory and checks its messages.
 */
#include "ruzoduve/crash/unwind/ZVZUnwind.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <vector>

#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZProcess.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"

namespace {

// A frame-pointer chain laid out in memory: frame i holds the next frame's address and
// the return address into its caller; the outermost frame's saved frame pointer is 0.
class ZVZUnwindTestStack {
  public:
    // n frames need 2n words, and two extra zero words follow. Example with three return
    // addresses: the frames sit at words 0, 2 and 4, each pointing two words on, and the last
    // saved fp is 0. words_ is never resized afterwards, so the addresses stored in it stay valid
    // while the object lives.
    explicit ZVZUnwindTestStack(const std::vector<uint64_t>& returnAddresses)
        : words_(2 * returnAddresses.size() + 2, 0) {
        for (size_t i = 0; i < returnAddresses.size(); ++i) {
            bool last = i + 1 == returnAddresses.size();
            words_[2 * i] = last ? 0 : reinterpret_cast<uint64_t>(&words_[2 * (i + 1)]);
            words_[2 * i + 1] = returnAddresses[i];
        }
    }
    ZVZThreadContext context(uint64_t pc) const {
        // fp points at the first frame and sp sits 64 bytes below it; every other register is
        // zero. The context holds addresses into words_, so it must not outlive this stack.
        ZVZThreadContext registers{};
        registers.registers[crashrt::kMachineRegisterPC] = pc;
        registers.registers[crashrt::kMachineRegisterFP] = reinterpret_cast<uint64_t>(words_.data());
        registers.registers[crashrt::kMachineRegisterSP] = reinterpret_cast<uint64_t>(words_.data()) - 64;
        return registers;
    }

  private:
    std::vector<uint64_t> words_;
};

std::vector<uint64_t> ZVZUnwindTestWalk(const ZVZThreadContext& registers,
                                        std::vector<uint32_t>* repeats = nullptr) {
    ZVZUnwindContext unwind;
    EXPECT_TRUE(ZVZUnwindInit(&unwind, &registers));
    std::vector<uint64_t> pcs;
    while (ZVZUnwindNextFrame(&unwind)) {
        pcs.push_back(ZVZUnwindGetPC(&unwind));
        if (repeats) repeats->push_back(ZVZUnwindGetFrameRepeatCount(&unwind));
    }
    return pcs;
}

TEST(ZVZUnwindTest, FollowsTheFramePointerChainFromTheContextsOwnPc) {
    auto dir = zvz_test::makeScratchDirectory("unwind");
    zvz_test::ScopedLogContext log(dir);
    ZVZUnwindTestStack stack({0x401000, 0x402000, 0x403000});
    EXPECT_EQ(ZVZUnwindTestWalk(stack.context(0x400500)),
              (std::vector<uint64_t>{0x400500, 0x401000, 0x402000, 0x403000}));
    EXPECT_NE(log.log().find("FP is zero, aborting unwind"), std::string::npos);
}

TEST(ZVZUnwindTest, StopsAtInvalidRegistersAndUnreadableFrames) {
    auto dir = zvz_test::makeScratchDirectory("unwind");
    zvz_test::ScopedLogContext log(dir);
    ZVZThreadContext zero{};
    // A zeroed context is refused before any frame, so not even its pc is reported.
    EXPECT_TRUE(ZVZUnwindTestWalk(zero).empty());
    EXPECT_NE(log.log().find("Cancelling unwind for thread with invalid PC/SP"), std::string::npos);
    ZVZThreadContext unmapped{};
    unmapped.registers[crashrt::kMachineRegisterPC] = 0x400000;
    unmapped.registers[crashrt::kMachineRegisterSP] = 0x7000;
    unmapped.registers[crashrt::kMachineRegisterFP] = 0x8;  // below the first page: never read
    // Only the starting pc comes back; no frame is taken from a record at fp.
    EXPECT_EQ(ZVZUnwindTestWalk(unmapped), (std::vector<uint64_t>{0x400000}));
    EXPECT_FALSE(ZVZUnwindNextFrame(nullptr));
}

TEST(ZVZUnwindTest, CountsRepeatedFramesAndFoldsTheFirstLongRunIntoRepeatedPc) {
    auto dir = zvz_test::makeScratchDirectory("unwind");
    zvz_test::ScopedLogContext log(dir);
    std::vector<uint64_t> returns{0x501000, 0x502000};
    // Two distinct returns, 5000 copies of one return, then one more: 5003 return addresses plus
    // the starting pc give 5004 pcs.
    returns.insert(returns.end(), 5000, 0x507777);
    returns.push_back(0x509000);
    ZVZUnwindTestStack stack(returns);
    std::vector<uint32_t> repeats;
    auto pcs = ZVZUnwindTestWalk(stack.context(0x500500), &repeats);
    ASSERT_EQ(pcs.size(), 5004u);
    // pcs[3] is the run's first frame, counted 0; pcs[5002] is its last frame, the 4999th repeat.
    EXPECT_EQ(repeats[3], 0u);
    EXPECT_EQ(repeats[5002], 4999u);

    std::string path = (dir / "thread.zvzrecord").string();
    ZVZFile file;
    ASSERT_TRUE(ZVZFileInitWithPath(&file, path.c_str(), false));
    ZVZFileWriteSectionStart(&file, "stacktrace");
    ZVZFileWriteArrayStart(&file);
    uintptr_t repeatedPC = 0;
    uint32_t repeatCount = 0;
    auto registers = stack.context(0x500500);
    // Records the same walk into the file; the run's pc and its extra repeats come back through
    // repeatedPC and repeatCount.
    ZVZProcessRecordThread(&file, &registers, &repeatedPC, &repeatCount);
    ZVZFileWriteArrayEnd(&file);
    ZVZFileWriteSectionEnd(&file);
    ZVZFileClose(&file);
    EXPECT_EQ(repeatedPC, 0x507777u);
    EXPECT_EQ(repeatCount, 4999u);
    auto lines = ZVZFileReadSections(path.c_str(), false);
    ASSERT_TRUE(lines && lines->size() == 1);
    const fnd::Value& written = (*lines)[0]["stacktrace"];
    // The frames before the run, the run's first ten, then the frame after it.
    ASSERT_EQ(written.count(), 3u + 10u + 1u);
    // Entries 0..2 are 0x500500, 0x501000 and 0x502000, entries 3..12 are the ten kept copies of
    // 0x507777, and entry 13 is 0x509000.
    EXPECT_EQ(written[0].unsignedValue(), 0x500500u);
    EXPECT_EQ(written[12].unsignedValue(), 0x507777u);
    EXPECT_EQ(written[13].unsignedValue(), 0x509000u);
    // The fold raised the log to errors only and put it back afterwards.
    EXPECT_EQ(log.writable().internalLogging.logLevel.load(), 1);
    EXPECT_NE(log.log().find("Possible infinite recursion"), std::string::npos);
}

// However deep the chain, the walk ends after kZVZUnwindMaximumFrames frames and says why.
TEST(ZVZUnwindTest, AWalkEndsAtTheFrameCap) {
    auto dir = zvz_test::makeScratchDirectory("unwind");
    zvz_test::ScopedLogContext log(dir, 3);  // warnings and errors only: 100,000 frames
    // The return addresses lie in a tracked image without unwind information (as a stripped
    // library would be): each frame is found at once and followed by its frame pointer.
    ZVZBinaryImageSlot& image = log.writable().binaryImage.nodes[0];
    // The image spans 0x600000..0x7fffff, so each return address 0x600000 + 16i stays inside it
    // only while 16 * (kZVZUnwindMaximumFrames + 9) is below 0x200000.
    image.baseAddress.store(0x600000);
    image.size.store(0x200000);
    image.format.store(ZVZBinaryImageFormatELF);
    std::vector<uint64_t> returns;
    returns.reserve(kZVZUnwindMaximumFrames + 10);
    // Ten frames beyond the cap ensure the chain cannot end on its own before the cap is reached.
    for (uint64_t i = 0; i < kZVZUnwindMaximumFrames + 10; ++i) returns.push_back(0x600000 + 16 * i);
    ZVZUnwindTestStack stack(returns);
    auto pcs = ZVZUnwindTestWalk(stack.context(0x500500));
    ASSERT_EQ(pcs.size(), size_t(kZVZUnwindMaximumFrames));
    // pcs[0] is the starting pc and pcs[k] is returns[k-1], so the last of kZVZUnwindMaximumFrames
    // pcs is returns[kZVZUnwindMaximumFrames - 2].
    EXPECT_EQ(pcs.back(), 0x600000u + 16 * (kZVZUnwindMaximumFrames - 2));
    EXPECT_NE(log.log().find("Exceeded maximum number of frames"), std::string::npos);
    EXPECT_EQ(log.log().find("FP is zero"), std::string::npos) << "the chain did not run out first";
}

TEST(ZVZUnwindTest, AccessorsRefuseContextsInTheFirstPage) {
    // Address 16 lies in the first page, so the getter returns 0 and the setter refuses.
    auto* low = reinterpret_cast<ZVZThreadContext*>(uintptr_t(16));
    EXPECT_EQ(ZVZThreadContextGetPC(low), 0u);
    EXPECT_FALSE(ZVZThreadContextSetFramePointer(low, 1));
    ZVZThreadContext registers{};
    EXPECT_TRUE(ZVZThreadContextSetStackPointer(&registers, 0x9000));
    EXPECT_EQ(ZVZThreadContextGetStackPointer(&registers), 0x9000u);
#if defined(__x86_64__)
    // x86-64 addresses keep every bit; only arm64 strips pointer-authentication bits.
    EXPECT_TRUE(ZVZThreadContextSetPC(&registers, 0x7fff12345678));
    EXPECT_EQ(ZVZThreadContextGetPC(&registers), 0x7fff12345678u);
#endif
}

}  // namespace

namespace {

TEST(ZVZReadMemoryTest, ReadsMappedMemoryAndRefusesTheFirstPageAndUnmappedPages) {
    const char text[] = "label";
    char copy[6] = {};
    // Six bytes take the five letters and the terminating NUL.
    EXPECT_TRUE(ZVZReadMemory(text, copy, sizeof(copy)));
    EXPECT_STREQ(copy, "label");
    EXPECT_FALSE(ZVZReadMemory(reinterpret_cast<const void*>(uintptr_t(8)), copy, 1));
    const char* found = nullptr;
    EXPECT_TRUE(ZVZReadString(text, &found, 128));
    // On success the string is reported at the address it was read from.
    EXPECT_EQ(found, text);
    EXPECT_FALSE(ZVZReadString(nullptr, &found, 128));
    // A page mapped and then unmapped gives an address with no mapping at the moment of the read.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    munmap(page, 4096);
    EXPECT_FALSE(ZVZReadMemory(page, copy, 1));
}

}  // namespace
