/*
 * Checks the host facts, guarded mappings and ELF image facts against what libc, the kernel and
 * the running process report. The page size and uname are compared with the libc calls, the
 * hardware model with the DMI file read through streams, guard pages through death tests, and the
 * identity rule against a hand-built ELF file and against this test program as loaded and as a
 * file.
 */
#include "platform/crash/HostFacts.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <span>
#include <string>

#include "platform/crash/Debugger.h"
#include "platform/crash/ElfImage.h"
#include "platform/crash/GuardedMapping.h"
#include "platform/security/Digest.h"

namespace {

// A death by a segmentation fault: killed by SIGSEGV, or (under AddressSanitizer, which
// catches the signal) a failed exit after its "SEGV" report, which kCrashSegvReport matches.
inline bool CrashDiedOfSegv(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV) ||
           (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}
#if defined(__SANITIZE_ADDRESS__)
inline constexpr const char* kCrashSegvReport = "SEGV";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr const char* kCrashSegvReport = "SEGV";
#else
// Without AddressSanitizer the stderr pattern is empty and matches any output, so only the exit
// status decides.
inline constexpr const char* kCrashSegvReport = "";
#endif
#else
inline constexpr const char* kCrashSegvReport = "";
#endif

TEST(CrashHostFacts, PageSizeAndKernelNamesAreTheHosts) {
    EXPECT_EQ(crashrt::pageSize(), size_t(sysconf(_SC_PAGESIZE)));
    crashrt::KernelNames names;
    ASSERT_TRUE(crashrt::kernelNames(names));
    struct utsname expected;
    ASSERT_EQ(uname(&expected), 0);
    EXPECT_STREQ(names.sysname, expected.sysname);
    EXPECT_STREQ(names.release, expected.release);
    EXPECT_STREQ(names.machine, expected.machine);
}

TEST(CrashHostFacts, HardwareModelIsTheProductNameOrFailed) {
    char model[128];
    bool ok = crashrt::hardwareModel(model, sizeof model);
    std::ifstream file("/sys/class/dmi/id/product_name");
    std::string line;
    // The expected model is built independently: the file's first line with trailing blanks, tabs
    // and carriage returns removed, e.g. "Box \r" gives find_last_not_of index 2 and substr(0, 3)
    // "Box".
    if (file && std::getline(file, line) && !line.empty()) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(std::string(model), line.substr(0, line.find_last_not_of(" \t\r") + 1));
    } else {
        EXPECT_FALSE(ok);
        EXPECT_STREQ(model, "(failed)");
    }
    // Either path leaves 3 characters: readSmallFile reads at most 3 bytes, and copyText cuts
    // "(failed)" to "(fa".
    char tiny[4];
    crashrt::hardwareModel(tiny, sizeof tiny);
    EXPECT_EQ(std::strlen(tiny), 3u);  // cut to the buffer, always terminated
}

TEST(CrashHostFacts, NoDebuggerInAPlainTestRun) {
    // The traced case runs in a child process (ZVZContext_test).
    if (std::getenv("LK_UNDER_DEBUGGER")) GTEST_SKIP();
    EXPECT_FALSE(crashrt::debuggerAttached());
}

class CrashGuardedMapping : public ::testing::Test {
  protected:
    // In the threadsafe style each death test runs its statement in a freshly started child
    // process rather than in a fork of the current one.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(CrashGuardedMapping, ProtectedPagesRaiseSegvOnWrite) {
    size_t page = crashrt::pageSize();
    int error = -1;
    // Three pages: page 0 becomes inaccessible, page 1 read-only and page 2 stays writable;
    // volatile keeps every access a real memory access that can fault.
    auto* memory = static_cast<volatile char*>(crashrt::mapPages(3 * page, &error));
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(error, 0);
    memory[0] = 1;
    memory[3 * page - 1] = 2;
    ASSERT_EQ(crashrt::protectPages(const_cast<char*>(memory), page, crashrt::PageAccess::None), 0);
    ASSERT_EQ(crashrt::protectPages(const_cast<char*>(memory) + page, page, crashrt::PageAccess::ReadOnly),
              0);
    memory[2 * page] = 3;        // the last page stays writable
    // Page 1 was never written, so it reads as zero from the anonymous mapping.
    EXPECT_EQ(memory[page], 0);  // read-only pages read
    // Each write runs in the child process; offset 10 lies in the inaccessible page and page + 10
    // in the read-only page, so both must end in SIGSEGV while the parent's mapping stays as it
    // was.
    EXPECT_EXIT(memory[10] = 1, CrashDiedOfSegv, kCrashSegvReport);
    EXPECT_EXIT(memory[page + 10] = 1, CrashDiedOfSegv, kCrashSegvReport);
    EXPECT_EQ(crashrt::unmapPages(const_cast<char*>(memory), 3 * page), 0);
    // Once the pages are unmapped, protecting address 0 has to fail and return a non-zero errno
    // instead of 0.
    EXPECT_EQ(crashrt::protectPages(nullptr, page, crashrt::PageAccess::None) == 0, false);
}

// The facts of the program as loaded and as a file agree.
TEST(CrashElfImage, MainProgramAsLoadedAndAsFileAgree) {
    crashrt::ImageFacts loaded;
    ASSERT_TRUE(crashrt::mainExecutableFacts(loaded));
    char path[4096];
    ASSERT_GT(crashrt::mainExecutablePath(path, sizeof path), 0u);
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    crashrt::ImageFacts fromFile;
    ASSERT_TRUE(
        crashrt::fileImageFacts(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), fromFile));
    EXPECT_STREQ(loaded.uuidText, fromFile.uuidText);
    EXPECT_EQ(loaded.size, fromFile.size);
    EXPECT_EQ(loaded.buildIdLength, fromFile.buildIdLength);
    EXPECT_GT(loaded.buildIdLength, 0u);  // the toolchain links with --build-id
    EXPECT_TRUE(loaded.uuidFromBuildId);
    EXPECT_EQ(std::strlen(loaded.uuidText), 32u);
    EXPECT_STREQ(loaded.architecture, crashrt::hostArchitecture());
    ASSERT_NE(loaded.ehFrameHeader, 0u);
    // Absolute addresses differ by the load bias, and the file's facts use a bias of 0, so the
    // unwind table is compared as an offset from base.
    EXPECT_EQ(loaded.ehFrameHeader - loaded.base, fromFile.ehFrameHeader - fromFile.base);

    // A function of this program lies inside the main program's extent.
    crashrt::ImageFacts containing;
    char imagePath[256];
    auto here = reinterpret_cast<uintptr_t>(&crashrt::mainExecutableFacts);
    ASSERT_TRUE(crashrt::loadedImageFactsForAddress(here, containing, imagePath, sizeof imagePath));
    EXPECT_STREQ(containing.uuidText, loaded.uuidText);
    EXPECT_GE(here, loaded.base);
    EXPECT_LT(here, loaded.base + loaded.size);
    // Address 8 lies in the first page, where no PT_LOAD of any loaded image is expected.
    EXPECT_FALSE(crashrt::loadedImageFactsForAddress(8, containing));
}

// A minimal ELF file: header, one executable PT_LOAD and optionally a build-id note.
std::string CrashElfImageSample(bool withBuildId, size_t idLength = 20) {
    // The no-build-id case of IdentityRule hashes this same string, so the two must stay
    // identical.
    std::string code = "\x55\x48\x89\xe5\xc3 some code bytes";
    std::string note;
    if (withBuildId) {
        // Note header: name size 4 for "GNU\0", descriptor size idLength, type NT_GNU_BUILD_ID;
        // the descriptor is then padded to a multiple of 4.
        Elf64_Nhdr nh{4, uint32_t(idLength), NT_GNU_BUILD_ID};
        note.append(reinterpret_cast<const char*>(&nh), sizeof nh);
        note.append("GNU\0", 4);
        for (size_t i = 0; i < idLength; ++i) note.push_back(char(0xa0 + i));
        while (note.size() % 4) note.push_back(0);
    }
    int phnum = withBuildId ? 2 : 1;
    // Layout is ELF header, program headers, code, then note: with two headers that is 64 + 2 * 56
    // = 176 bytes before the code.
    size_t codeOffset = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_phoff = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = uint16_t(phnum);
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_flags = PF_R | PF_X;
    load.p_offset = codeOffset;
    load.p_vaddr = 0x400000;
    load.p_filesz = code.size();
    // p_memsz (0x2000) is larger than p_filesz, so the expected size is 0x2000 while the MD5 of
    // the no-build-id case covers only the p_filesz code bytes.
    load.p_memsz = 0x2000;
    Elf64_Phdr pnote{};
    pnote.p_type = PT_NOTE;
    pnote.p_offset = codeOffset + code.size();
    pnote.p_filesz = note.size();
    std::string out(reinterpret_cast<const char*>(&eh), sizeof eh);
    out.append(reinterpret_cast<const char*>(&load), sizeof load);
    if (withBuildId) out.append(reinterpret_cast<const char*>(&pnote), sizeof pnote);
    return out + code + note;
}

TEST(CrashElfImage, IdentityRule) {
    struct Case {
        bool withBuildId;
        size_t idLength;
        const char* uuid;
    } cases[] = {
        {true, 20, "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},  // the first 16 bytes
        {true, 8, "a0a1a2a3a4a5a6a70000000000000000"},   // a short build-id is zero-padded
        {false, 0, nullptr},                             // MD5 of the executable segment
    };
    for (const auto& c : cases) {
        std::string file = CrashElfImageSample(c.withBuildId, c.idLength);
        crashrt::ImageFacts facts;
        ASSERT_TRUE(
            crashrt::fileImageFacts(reinterpret_cast<const uint8_t*>(file.data()), file.size(), facts));
        EXPECT_EQ(facts.base, 0x400000u);
        EXPECT_EQ(facts.size, 0x2000u);
        if (c.uuid) {
            EXPECT_STREQ(facts.uuidText, c.uuid);
            EXPECT_TRUE(facts.uuidFromBuildId);
        } else {
            // md5("\x55\x48\x89\xe5\xc3 some code bytes")
            std::string code = "\x55\x48\x89\xe5\xc3 some code bytes";
            auto digest = security::md5(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(code.data()), code.size()));
            EXPECT_EQ(std::string(facts.uuidText), security::hexString(digest));
            EXPECT_FALSE(facts.uuidFromBuildId);
        }
    }
    // Untrusted bytes: every cut of a valid file is refused or read without overrunning.
    std::string file = CrashElfImageSample(true);
    // Every prefix from 0 to size - 1 bytes is tried and the results are ignored; only a read past
    // the cut would show, as a crash or a sanitizer report.
    for (size_t cut = 0; cut < file.size(); ++cut) {
        crashrt::ImageFacts facts;
        crashrt::fileImageFacts(reinterpret_cast<const uint8_t*>(file.data()), cut, facts);
    }
    crashrt::ImageFacts facts;
    // 26 bytes of text without the ELF magic must be refused.
    EXPECT_FALSE(
        crashrt::fileImageFacts(reinterpret_cast<const uint8_t*>("not an elf file at all, no"), 26, facts));
}

}  // namespace
