/*
 * Tests the symbolication path end to end and in parts. Each fixture test writes a binary-images
 * record and crash records into a scratch directory, with every recorded base shifted from where
 * the test binary and the C library really sit. It then runs a fresh ZVZProcessReportOperation
 * over the folder through process() and reads the ".symbolicated" files back. One test drives
 * ZVZSymbolResolver directly against hand-laid assembly functions to pin the return-address rules,
 * and one checks ZVZDemangleOperation by itself.
 */
#include "ruzoduve/crash/symbolication/ZVZProcessReportOperation.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/crash/ElfImage.h"
#include "platform/foundation/Json.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/symbolication/ZVZDemangleOperation.h"

// Two functions laid out back to back, so that the start of the second is also the end of
// the first (where a call as the first one's last instruction would return to).
#if defined(__x86_64__) || defined(__aarch64__)
asm(R"(
    .pushsection .text
    .p2align 4
    .type ZVZProcessReportTestFirst, %function
ZVZProcessReportTestFirst:
    nop
    nop
    nop
    nop
    ret
    .size ZVZProcessReportTestFirst, .-ZVZProcessReportTestFirst
    .type ZVZProcessReportTestSecond, %function
ZVZProcessReportTestSecond:
    ret
    .size ZVZProcessReportTestSecond, .-ZVZProcessReportTestSecond
    .p2align 4
    .type ZVZProcessReportTestPadded, %function
ZVZProcessReportTestPadded:
    nop
    ret
    .size ZVZProcessReportTestPadded, .-ZVZProcessReportTestPadded
    .skip 16
    .popsection
)");
extern "C" void ZVZProcessReportTestFirst();
extern "C" void ZVZProcessReportTestSecond();
// A function whose end is followed by padding no symbol holds, as where the return address
// of a call that never returns, made as a function's last instruction, lies.
extern "C" void ZVZProcessReportTestPadded();
#if defined(__x86_64__)
// On x86-64, nop and ret take one byte each, so the padded function spans 2 bytes and Padded + 2
// is the first byte of the padding after it.
constexpr uint64_t kZVZProcessReportTestPaddedSize = 2;
#else
// On AArch64 every instruction is 4 bytes, so nop plus ret make 8.
constexpr uint64_t kZVZProcessReportTestPaddedSize = 8;
#endif
#endif

// Named only by the executable's own symbol table (internal linkage, not exported).
static __attribute__((noinline)) int ZVZProcessReportTestStatic(int value) {
    // The empty asm with a memory clobber gives the body an effect the compiler must keep, and
    // together with noinline the function stays a symbol with its own code.
    asm volatile("" ::: "memory");
    return value * 3 + 1;
}

namespace {

// The range and identity of one image of the current process, as a load line needs them.
struct ZVZProcessReportTestImage {
    uint64_t base = 0, size = 0;
    std::string uuid, path;
};

// Asks the platform for the image holding an address, with EXPECT rather than ASSERT because the
// helper returns a value. When no path comes back, the main executable's path is used, cut to the
// length mainExecutablePath reports.
ZVZProcessReportTestImage ZVZProcessReportTestImageOf(const void* address) {
    crashrt::ImageFacts facts;
    char path[4096] = {};
    EXPECT_TRUE(
        crashrt::loadedImageFactsForAddress(reinterpret_cast<uintptr_t>(address), facts, path, sizeof path));
    std::string file = path;
    if (file.empty()) {
        size_t n = crashrt::mainExecutablePath(path, sizeof path);
        file.assign(path, n);
    }
    return {facts.base, facts.size, facts.uuidText, file};
}

class ZVZProcessReportOperationTest : public ::testing::Test {
  protected:
    // The test binary is found through its own static function and the C library through abort, so
    // these are the two images whose frames the tests later name.
    void SetUp() override {
        dir_ = zvz_test::makeScratchDirectory("symbolication");
        self_ = ZVZProcessReportTestImageOf(reinterpret_cast<const void*>(&ZVZProcessReportTestStatic));
        libc_ = ZVZProcessReportTestImageOf(reinterpret_cast<const void*>(&::abort));
        // The crashed process had the images elsewhere: every recorded base is shifted.
        selfRecordedBase_ = self_.base + 0x100000000ull;
        // Example: a function at self_.base + 0x500 was at selfRecordedBase_ + 0x500 in the
        // crashed process, and the resolver has to undo this shift to name it.
        libcRecordedBase_ = libc_.base + 0x200000000ull;
    }
    // Deletes the scratch directory together with every record and ".symbolicated" file in it.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string folder() const { return dir_.string(); }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Creates or truncates the named file in the scratch directory.
    void write(const std::string& name, const std::string& text) { std::ofstream(path(name)) << text; }
    // Builds one {"load":{...}} line in the shape loadBinaryImagesFromSections reads. Path and
    // uuid go in without escaping, so they must hold no quote or backslash.
    static std::string loadLine(uint64_t base, uint64_t size, const std::string& uuid,
                                const std::string& file) {
        std::ostringstream out;
        out << R"({"load":{"path":")" << file << R"(","uuid":")" << uuid << R"(","base":)" << base
            << R"(,"size":)" << size << "}}\n";
        return out.str();
    }
    std::string selfLoad() const { return loadLine(selfRecordedBase_, self_.size, self_.uuid, self_.path); }
    std::string libcLoad() const { return loadLine(libcRecordedBase_, libc_.size, libc_.uuid, libc_.path); }
    // The crashed process's address of a function of the current process.
    uint64_t crashedSelf(const void* fn, uint64_t delta = 0) const {
        // Moves an address from the current image to the recorded one. For example, fn at
        // self_.base + 0x500 with delta 3 gives selfRecordedBase_ + 0x503.
        return reinterpret_cast<uint64_t>(fn) - self_.base + selfRecordedBase_ + delta;
    }
    uint64_t crashedLibc(const void* fn, uint64_t delta = 0) const {
        return reinterpret_cast<uint64_t>(fn) - libc_.base + libcRecordedBase_ + delta;
    }
    // One {"threads":[...]} line with an entry per inner vector, each with "crashed":false and its
    // addresses as "stacktrace". An empty inner vector gives an empty stacktrace.
    static std::string threadsLine(const std::vector<std::vector<uint64_t>>& threads) {
        std::ostringstream out;
        out << R"({"threads":[)";
        for (size_t t = 0; t < threads.size(); ++t) {
            out << (t ? "," : "") << R"({"crashed":false,"stacktrace":[)";
            for (size_t f = 0; f < threads[t].size(); ++f) out << (f ? "," : "") << threads[t][f];
            out << "]}";
        }
        out << "]}\n";
        return out.str();
    }
    std::string readText(const std::string& name) const {
        std::ifstream in(path(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The frames of a ".symbolicated" file.
    fnd::Value symbolicated(const std::string& name) const {
        auto lines = ZVZFileReadSections(path(name).c_str(), false);
        // A ".symbolicated" file is expected to hold exactly one line. When it cannot be read, the
        // result is a null value.
        EXPECT_TRUE(lines && lines->size() == 1) << name;
        return lines && !lines->empty() ? (*lines)[0]["threads"] : fnd::Value();
    }
    // Builds a fresh operation and resolver on each call, so a second call re-reads every record
    // in the folder.
    void process() {
        ZVZProcessReportOperation op(std::make_shared<ZVZInternalReport>(folder(), "report"),
                                     std::make_shared<ZVZSymbolResolver>());
        op.start();
    }

    std::filesystem::path dir_;
    ZVZProcessReportTestImage self_, libc_;
    uint64_t selfRecordedBase_ = 0, libcRecordedBase_ = 0;
};

// The text written for a frame the resolver could not name. Symbol and library are absent, so they
// are null. raw_symbol is written as null because an absent raw symbol is never left out. The
// offset stays 0.
constexpr const char* kZVZProcessReportUnresolved =
    R"({"symbol":null,"raw_symbol":null,"offset":0,"library":null})";

// The record lists the test binary, an unload line the resolver skips, and the C library. Thread 0
// has four frames: 3 bytes into the static function, 1 byte into abort, 5000, and 0. Thread 1 is
// empty.
TEST_F(ZVZProcessReportOperationTest, NamesFramesOfTheTestBinaryAndTheCLibrary) {
    ASSERT_NE(ZVZProcessReportTestStatic(1), 0);
    Dl_info abortInfo{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&::abort), &abortInfo), 0);
    ASSERT_TRUE(abortInfo.dli_sname);
    // library is written as the last path component, so the expectations cut the paths the same
    // way.
    const std::string libcName = libc_.path.substr(libc_.path.find_last_of('/') + 1);
    const std::string selfName = self_.path.substr(self_.path.find_last_of('/') + 1);

    write("binary_images.zvzrecord", selfLoad() +
                                         R"({"unload":{"path":"/gone.so","base":1,"size":2}})"
                                         "\n" +
                                         libcLoad());
    write("signal.zvzrecord",
          R"({"signal":{"number":11}})"
          "\n" +
              threadsLine({{crashedSelf(reinterpret_cast<const void*>(&ZVZProcessReportTestStatic), 3),
                            crashedLibc(reinterpret_cast<const void*>(&::abort), 1), 5000, 0},
                           {}}));
    process();

    auto threads = symbolicated("signal.zvzrecord.symbolicated");
    ASSERT_EQ(threads.count(), 2u);
    EXPECT_EQ(threads[1].count(), 0u) << "a thread without frames stays an empty array";
    const auto& frames = threads[0];
    ASSERT_EQ(frames.count(), 4u);

    // A static C++ function: named through the executable's symbol table, then demangled.
    EXPECT_EQ(frames[0]["symbol"].string(), "ZVZProcessReportTestStatic(int)");
    EXPECT_EQ(frames[0]["raw_symbol"].string(), "_ZL26ZVZProcessReportTestStatici");
    // The offset is the delta given to crashedSelf. The address lies 3 bytes past the symbol's
    // start, not at the start itself, so it is not lowered first.
    EXPECT_EQ(frames[0]["offset"].unsignedValue(), 3u);
    EXPECT_EQ(frames[0]["library"].string(), selfName);

    // A C function of the C library: named by the loader; no "raw_symbol" as it repeats the symbol.
    EXPECT_EQ(frames[1]["symbol"].string(), abortInfo.dli_sname);
    EXPECT_FALSE(frames[1].dictionary().contains("raw_symbol"));
    EXPECT_EQ(frames[1]["offset"].unsignedValue(), 1u);
    EXPECT_EQ(frames[1]["library"].string(), libcName);

    // Outside every recorded image, and address 0: the unresolved literal.
    const std::string text = readText("signal.zvzrecord.symbolicated");
    // 5000 lies below every shifted recorded base, and address 0 is turned away at once. Both
    // therefore come out as the unresolved literal, one after the other, closing the thread.
    EXPECT_NE(text.find(std::string(kZVZProcessReportUnresolved) + "," + kZVZProcessReportUnresolved + "]"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
    // The whole record is a single line ending in a newline.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

#if defined(__x86_64__) || defined(__aarch64__)
TEST_F(ZVZProcessReportOperationTest, AReturnAddressAtASymbolStartNamesTheFunctionBefore) {
    const auto first = reinterpret_cast<uint64_t>(&ZVZProcessReportTestFirst);
    const auto second = reinterpret_cast<uint64_t>(&ZVZProcessReportTestSecond);
    ZVZSymbolResolver resolver;
    resolver.loadBinaryImagesFromSections(
        {fnd::Value::dictionary({{"load", fnd::Value::dictionary({{"base", selfRecordedBase_},
                                                                  {"size", self_.size},
                                                                  {"uuid", self_.uuid},
                                                                  {"path", self_.path}})}})});
    auto atStart = resolver.frameForAddress(crashedSelf(reinterpret_cast<const void*>(second)));
    ASSERT_TRUE(atStart);
    EXPECT_EQ(atStart->symbol(), "ZVZProcessReportTestFirst");
    // At Second's start the resolver looks 2 bytes lower, inside First, and measures the offset
    // from First. On x86-64 First is four nops and ret (5 bytes), so the offset is 3. On AArch64
    // First is 20 bytes and the offset is 18.
    EXPECT_EQ(atStart->offset(), second - 2 - first);
    auto inside = resolver.frameForAddress(crashedSelf(reinterpret_cast<const void*>(first), 1));
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->symbol(), "ZVZProcessReportTestFirst");
    // One byte into First is not a symbol start, so it names First with the offset 1 as it is.
    EXPECT_EQ(inside->offset(), 1u);
    // Just past a function, in padding: the call it ended with.
    auto past = resolver.frameForAddress(crashedSelf(reinterpret_cast<const void*>(&ZVZProcessReportTestPadded),
                                                     kZVZProcessReportTestPaddedSize));
    ASSERT_TRUE(past);
    EXPECT_EQ(past->symbol(), "ZVZProcessReportTestPadded");
    // Padded plus its size finds no symbol, so the resolver retries 1 byte lower, on Padded's last
    // byte. The offset is 1 on x86-64 and 7 on AArch64.
    EXPECT_EQ(past->offset(), kZVZProcessReportTestPaddedSize - 1);
}
#endif

// Sorted by base, the records run: test binary, other.so 0x10 higher, then gone.so. The resolver
// takes the first range holding an address, so the test binary wins over other.so.
TEST_F(ZVZProcessReportOperationTest, OverlappingImagesAndImagesNotLoadedNow) {
    // A uuid of 32 'f' characters, expected to match no image loaded now.
    const std::string gone(32, 'f');
    const auto fn = reinterpret_cast<const void*>(&ZVZProcessReportTestStatic);
    // Listed first, higher base, overlapping the test binary's range: the lower base wins.
    write("binary_images.zvzrecord",
          loadLine(selfRecordedBase_ + 0x10, self_.size, gone, "/lib/other.so") + selfLoad() +
              loadLine(selfRecordedBase_ + 0x40000000, 0x1000, gone, "/lib/gone.so"));
    // The second address lies 0x10 into gone.so's recorded range.
    write("exception.zvzrecord", threadsLine({{crashedSelf(fn, 2), selfRecordedBase_ + 0x40000010}}));
    process();
    auto frames = symbolicated("exception.zvzrecord.symbolicated")[0];
    ASSERT_EQ(frames.count(), 2u);
    EXPECT_EQ(frames[0]["symbol"].string(), "ZVZProcessReportTestStatic(int)");
    EXPECT_EQ(frames[1]["symbol"], fnd::Value()) << "recorded, but no image with that identity is loaded now";
    EXPECT_EQ(frames[1]["library"], fnd::Value());
    EXPECT_EQ(frames[1]["offset"].unsignedValue(), 0u);
}

// Neither load line yields an image: a null base and a missing base are both rejected, and the
// unload line is skipped. The record still has lines, so loading counts as done and each crash
// record with threads is rewritten with every frame unresolved.
TEST_F(ZVZProcessReportOperationTest, WithoutAUsableLoadEntryEveryCrashFileIsStillRewritten) {
    write("binary_images.zvzrecord", R"({"load":{"path":"/a.so","uuid":"00","base":null,"size":10}})"
                                     "\n"
                                     R"({"load":{"path":"/b.so","uuid":"00","size":10}})"
                                     "\n"
                                     R"({"unload":{"path":"/c.so","base":1,"size":10}})"
                                     "\n");
    write("exception.zvzrecord",
          threadsLine({{crashedSelf(reinterpret_cast<const void*>(&ZVZProcessReportTestStatic))}}));
    // Addresses 1 and 2 fall in no recorded image.
    write("signal.zvzrecord", threadsLine({{1, 2}}));
    write("mach_exception.zvzrecord", R"({"mach_exception":{}})"
                                      "\n");  // no threads: no file
    process();
    // One thread holding one unresolved frame.
    EXPECT_EQ(readText("exception.zvzrecord.symbolicated"),
              std::string(R"({"threads":[[)") + kZVZProcessReportUnresolved + "]]}\n");
    EXPECT_EQ(readText("signal.zvzrecord.symbolicated"), std::string(R"({"threads":[[)") +
                                                             kZVZProcessReportUnresolved + "," +
                                                             kZVZProcessReportUnresolved + "]]}\n");
    EXPECT_FALSE(std::filesystem::exists(path("mach_exception.zvzrecord.symbolicated")));
}

// First runs with no binary-images record at all, then with an empty one. Neither gives a line to
// read, so no crash record is rewritten.
TEST_F(ZVZProcessReportOperationTest, WithoutImagesNothingIsWritten) {
    write("signal.zvzrecord", threadsLine({{1}}));
    process();
    EXPECT_FALSE(std::filesystem::exists(path("signal.zvzrecord.symbolicated")));
    write("binary_images.zvzrecord", "");
    process();
    EXPECT_FALSE(std::filesystem::exists(path("signal.zvzrecord.symbolicated")));
}

TEST(ZVZDemangleOperationTest, PicksTheDemanglerByPrefix) {
    struct Case {
        const char* name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"_Z3fooi", "foo(int)"},
        {"_ZN5outer5innerEv", "outer::inner()"},
        {"_Znot a name", std::nullopt},
        {"__Z3fooi_block_invoke", "foo(int)_block_invoke"},
        {"__Z3fooi_block_invoke_2", "foo(int)_block_invoke_2"},
        {"__Z3fooi_block_invoke_block_invoke_3", std::nullopt},  // cut at the last suffix
        {"__Z_block_invoke", std::nullopt},                      // "_block_invoke" before position 5
        {"__Zxyzw_block_invoke", std::nullopt},                  // the function part does not demangle
        {"__Z3fooi", std::nullopt},                              // no block-invoke suffix
        {"main", std::nullopt},
        {"-[Foo bar]", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    // demangleSymbol takes a C string, null included, and gives nullopt wherever it leaves the
    // name as it is.
    for (const auto& c : cases)
        EXPECT_EQ(ZVZDemangleOperation::demangleSymbol(c.name), c.expected) << (c.name ? c.name : "(null)");

    // One thread with a mangled symbol, a plain symbol and an address-only frame. Only what
    // demangles is rewritten, and the mangled text stays as rawSymbol.
    auto threads = std::make_shared<ZVZThreadArray>(1);
    for (const char* raw : {"_Z3fooi", "plain"})
        (*threads)[0].push_back(RUZStackFrame::stackFrameWithSymbol(raw));
    (*threads)[0].push_back(RUZStackFrame::stackFrameWithAddress(5));
    ZVZDemangleOperation(threads).start();
    EXPECT_EQ((*threads)[0][0].symbol(), "foo(int)");
    EXPECT_EQ((*threads)[0][0].rawSymbol(), "_Z3fooi");
    EXPECT_EQ((*threads)[0][1].symbol(), "plain");
    EXPECT_FALSE((*threads)[0][2].symbol());
}

}  // namespace
