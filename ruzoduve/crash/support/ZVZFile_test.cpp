/*
 * Tests the record writer and reader against exact bytes. Writer cases run in a fresh file inside
 * a per-test scratch directory, once unbuffered and once buffered, and must give identical lines
 * that the reader parses back. Other tests cover string escaping, byte counting in append and
 * truncate modes, buffered flushing, the retry loop through a scripted write function, logged
 * opening failures, number formatting, reader tolerance of damaged lines, and hex decoding.
 */
#include "ruzoduve/crash/support/ZVZFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>

#include "platform/foundation/Json.h"
#include "platform/foundation/Utf8.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"

namespace {

// Each test gets its own scratch directory, removed with all its files in TearDown.
class ZVZFileTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = zvz_test::makeScratchDirectory("file"); }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name = "record.zvzrecord") const { return (dir_ / name).string(); }

    // The bytes a writer produces in a fresh, unbuffered file.
    std::string written(const std::function<void(ZVZFile*)>& write, bool buffered = false) {
        // The file is removed first because ZVZFileInitWithPath appends
        // (AppendingCountsTheExistingBytes counts existing bytes); without this the buffered run
        // would land after the unbuffered one.
        std::filesystem::remove(path());
        ZVZFile file;
        EXPECT_TRUE(ZVZFileInitWithPath(&file, path().c_str(), buffered));
        write(&file);
        EXPECT_TRUE(ZVZFileClose(&file));
        return zvz_test::readFile(path());
    }

    std::filesystem::path dir_;
};

// Each case must give the same line written unbuffered and buffered, and the reader must find
// exactly one section in it.
TEST_F(ZVZFileTest, GoldenLines) {
    struct Case {
        const char* name;
        std::function<void(ZVZFile*)> write;
        const char* expected;
    } cases[] = {
        {"storage section",
         [](ZVZFile* f) {
             ZVZFileWriteSectionStart(f, "storage");
             ZVZFileWriteHashStart(f);
             ZVZFileWriteHashEntryUint64(f, "free", 1);
             ZVZFileWriteHashEntryUint64(f, "total", 2);
             ZVZFileWriteHashEnd(f);
             ZVZFileWriteSectionEnd(f);
         },
         "{\"storage\":{\"free\":1,\"total\":2}}\n"},
        {"two empty names",
         [](ZVZFile* f) {
             // Empty strings still get quotes and the separating comma: [\"\",\"\"].
             ZVZFileWriteSectionStart(f, "thread_names");
             ZVZFileWriteArrayStart(f);
             ZVZFileWriteArrayEntryString(f, "");
             ZVZFileWriteArrayEntryString(f, "");
             ZVZFileWriteArrayEnd(f);
             ZVZFileWriteSectionEnd(f);
         },
         "{\"thread_names\":[\"\",\"\"]}\n"},
        {"comma after a nested object, in an array and before a key",
         [](ZVZFile* f) {
             // Closing the nested registers object sets up the comma before crashed, and closing
             // the first array element sets up the comma before the second object.
             ZVZFileWriteSectionStart(f, "threads");
             ZVZFileWriteArrayStart(f);
             ZVZFileWriteHashStart(f);
             ZVZFileWriteHashKey(f, "registers");
             ZVZFileWriteHashStart(f);
             ZVZFileWriteHashEntryUint64(f, "pc", 16);
             ZVZFileWriteHashEnd(f);
             ZVZFileWriteHashEntryBoolean(f, "crashed", true);
             ZVZFileWriteHashEnd(f);
             ZVZFileWriteHashStart(f);
             ZVZFileWriteHashKey(f, "stacktrace");
             ZVZFileWriteArrayStart(f);
             ZVZFileWriteArrayEntryUint64(f, 1);
             ZVZFileWriteArrayEntryUint64(f, 2);
             ZVZFileWriteArrayEnd(f);
             ZVZFileWriteHashEnd(f);
             ZVZFileWriteArrayEnd(f);
             ZVZFileWriteSectionEnd(f);
         },
         "{\"threads\":[{\"registers\":{\"pc\":16},\"crashed\":true},{\"stacktrace\":[1,2]}]}\n"},
        {"null versus nothing",
         [](ZVZFile* f) {
             // nullptr writes null for the plain and hex string forms, while an empty string_view
             // writes neither key nor value, so empty is absent from the expected line.
             ZVZFileWriteSectionStart(f, "application");
             ZVZFileWriteHashStart(f);
             ZVZFileWriteHashEntryString(f, "custom_bundle_id", nullptr);
             ZVZFileWriteHashEntryNSString(f, "empty", "");
             ZVZFileWriteHashEntryHexEncodedString(f, "reason", nullptr);
             ZVZFileWriteHashEntryNSString(f, "set", "x");
             ZVZFileWriteHashEnd(f);
             ZVZFileWriteSectionEnd(f);
         },
         "{\"application\":{\"custom_bundle_id\":null,\"reason\":null,\"set\":\"x\"}}\n"},
        {"hex strings",
         [](ZVZFile* f) {
             ZVZFileWriteSectionStart(f, "log");
             ZVZFileWriteHashStart(f);
             // Each byte becomes two lowercase digits: a, b, c are 0x61, 0x62, 0x63, so
             // \"616263\"; the empty string gives \"\".
             ZVZFileWriteHashEntryHexEncodedString(f, "msg", "abc");
             ZVZFileWriteHashEntryHexEncodedString(f, "empty", "");
             // 18 characters give 36 digits; the expected literal is split across two source lines
             // only for length.
             ZVZFileWriteHashEntryHexEncodedString(f, "long", "0123456789abcdefXY");
             ZVZFileWriteHashEnd(f);
             ZVZFileWriteSectionEnd(f);
         },
         "{\"log\":{\"msg\":\"616263\",\"empty\":\"\",\"long\":\"3031323334353637383961626364656658"
         "59\"}}\n"},
        {"integers",
         [](ZVZFile* f) {
             ZVZFileWriteSectionStart(f, "n");
             ZVZFileWriteHashStart(f);
             ZVZFileWriteHashEntryUint64(f, "zero", 0);
             ZVZFileWriteHashEntryUint64(f, "max", UINT64_MAX);
             ZVZFileWriteHashEntryInt64(f, "minus", -5);
             // INT64_MIN has no positive counterpart in int64_t, so its digits test the sign
             // handling at the extreme.
             ZVZFileWriteHashEntryInt64(f, "min", INT64_MIN);
             // -1 as int32 sign-extended to 64 bits is all ones, so it prints the same 20 digits
             // as UINT64_MAX.
             ZVZFileWriteHashEntryUint64(f, "sign_extended", uint64_t(int64_t(int32_t(-1))));
             ZVZFileWriteHashEntryBoolean(f, "no", false);
             ZVZFileWriteHashEnd(f);
             ZVZFileWriteSectionEnd(f);
         },
         "{\"n\":{\"zero\":0,\"max\":18446744073709551615,\"minus\":-5,\"min\":-9223372036854775808,"
         "\"sign_extended\":18446744073709551615,\"no\":false}}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(written(c.write), c.expected) << c.name;
        EXPECT_EQ(written(c.write, true), c.expected) << c.name << " (buffered)";
        // Reads the file left by the buffered run just above.
        auto lines = ZVZFileReadSections(path().c_str(), false);
        ASSERT_TRUE(lines) << c.name;
        EXPECT_EQ(lines->size(), 1u) << c.name;
    }
}

// Each case checks the escaped text alone, then the same text inside a full line, then that the
// line parses.
TEST_F(ZVZFileTest, PlainStringsAreEscapedSoNoTextBreaksALine) {
    struct Case {
        std::string text;
        const char* escaped;
    } cases[] = {
        {"plain text / path", "plain text / path"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"C:\\dir", "C:\\\\dir"},
        {"line\nbreak\ttab", "line\\u000abreak\\u0009tab"},
        {std::string("nul\0byte", 8), "nul\\u0000byte"},
        {"\x1f\x7f", "\\u001f\x7f"},
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xb5",
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xb5"},  // valid UTF-8 kept
        {"bad \xff byte", "bad \\u00ff byte"},
        {"overlong \xc0\xaf", "overlong \\u00c0\\u00af"},
        {"surrogate \xed\xa0\x80", "surrogate \\u00ed\\u00a0\\u0080"},
        {"cut \xe6\x97", "cut \\u00e6\\u0097"},
        {"lone continuation \x80", "lone continuation \\u0080"},
        {"above max \xf4\x90\x80\x80", "above max \\u00f4\\u0090\\u0080\\u0080"},
    };
    for (const auto& c : cases) {
        char escaped[256];
        ZVZFileEscapeString(c.text.data(), c.text.size(), escaped, sizeof escaped);
        EXPECT_STREQ(escaped, c.escaped) << c.text;

        std::string line = written([&](ZVZFile* f) {
            ZVZFileWriteSectionStart(f, "thread_names");
            ZVZFileWriteArrayStart(f);
            // Trailing 0 writes nothing after the closing quote; needComma is then set by hand so
            // the following entry gets the comma the expected line shows.
            ZVZFileWriteQuotedString(f, c.text.data(), c.text.size(), 0);
            f->needComma = true;
            ZVZFileWriteArrayEntryString(f, "next");
            ZVZFileWriteArrayEnd(f);
            ZVZFileWriteSectionEnd(f);
        });
        EXPECT_EQ(line, std::string("{\"thread_names\":[\"") + c.escaped + "\",\"next\"]}\n");
        // The line parses, and a text that was valid UTF-8 reads back unchanged.
        auto parsed = fnd::json::parse(line.substr(0, line.size() - 1));
        ASSERT_TRUE(parsed) << c.text;
        const auto& names = (*parsed)["thread_names"];
        EXPECT_EQ(names.count(), 2u);
        if (fnd::utf8::isValid(c.text)) {
            EXPECT_EQ(names[0].string(), c.text);
        }
    }
    // Text with quotes, backslashes and control bytes round-trips exactly.
    std::string tricky = "q\"b\\n\n\x01 \xc3\xa9";
    std::string line = written([&](ZVZFile* f) {
        ZVZFileWriteSectionStart(f, "t");
        ZVZFileWriteHashStart(f);
        ZVZFileWriteHashEntryString(f, "path", tricky.c_str());
        ZVZFileWriteHashEnd(f);
        ZVZFileWriteSectionEnd(f);
    });
    auto sections = ZVZFileReadSections(path().c_str(), false);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 1u);
    EXPECT_EQ((*sections)[0]["t"]["path"].string(), tricky);
}

// 120 bytes already in the file are counted into bytesWritten, so after 10 more the final offset
// is 130.
TEST_F(ZVZFileTest, AppendingCountsTheExistingBytes) {
    {
        std::ofstream out(path(), std::ios::binary);
        out << std::string(120, 'x');
    }
    ZVZFile file;
    ASSERT_TRUE(ZVZFileInitWithPath(&file, path().c_str(), false));
    EXPECT_EQ(file.bytesWritten, 120u);
    EXPECT_TRUE(ZVZFileIsOpen(&file));
    ZVZFileWriteUnbuffered(&file, "0123456789", 10);
    size_t offset = 0;
    ASSERT_TRUE(ZVZFileCloseWithOffset(&file, &offset));
    EXPECT_EQ(offset, 130u);
    // Closing resets fd to -1, which is what ZVZFileIsOpen reports on.
    EXPECT_EQ(file.fd, -1);
    EXPECT_FALSE(ZVZFileIsOpen(&file));

    // Truncating mode starts over.
    ASSERT_TRUE(ZVZFileInitWithPathMode(&file, path().c_str(), false, false));
    EXPECT_EQ(file.bytesWritten, 0u);
    ZVZFileClose(&file);
    EXPECT_EQ(std::filesystem::file_size(path()), 0u);
    struct stat status;
    ASSERT_EQ(stat(path().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

// 2500 bytes go out as 999 + 999 with 502 held back; the test expects a 0 byte right after the
// held bytes, and close writes the last 502.
TEST_F(ZVZFileTest, BufferedWritesGoOutIn999BytePieces) {
    ZVZFile file;
    ASSERT_TRUE(ZVZFileInitWithPath(&file, path().c_str(), true));
    std::string bytes(2500, 'b');
    ZVZFileWriteBuffered(&file, bytes.data(), bytes.size());
    EXPECT_EQ(file.bytesWritten, 999u + 999u);  // two full buffers at once
    EXPECT_EQ(std::filesystem::file_size(path()), 1998u);
    EXPECT_EQ(file.writeBufferLength, 502u);
    EXPECT_EQ(file.writeBuffer[502], 0);
    size_t offset = 0;
    ASSERT_TRUE(ZVZFileCloseWithOffset(&file, &offset));  // the rest on close
    EXPECT_EQ(offset, 2500u);
    EXPECT_EQ(zvz_test::readFile(path()), bytes);
}

// A ZVZFileWriteOperation whose answer to each call is scripted by answer, counting calls so the
// retry cap can be checked.
struct ZVZFileScriptedWriter {
    std::function<ssize_t(size_t)> answer;
    int calls = 0;
    static ssize_t write(void* context, const void*, size_t length) {
        auto* self = static_cast<ZVZFileScriptedWriter*>(context);
        ++self->calls;
        return self->answer(length);
    }
};

TEST_F(ZVZFileTest, WriteRetries) {
    // One byte per call: a 100-byte piece stops after 50 calls with failure.
    ZVZFileScriptedWriter trickle{[](size_t) { return ssize_t(1); }};
    EXPECT_FALSE(
        ZVZFileWriteWithRetries(std::string(100, 'a').data(), 100, ZVZFileScriptedWriter::write, &trickle));
    EXPECT_EQ(trickle.calls, 50);
    // Short writes that finish within the cap succeed.
    ZVZFileScriptedWriter halves{[](size_t n) { return ssize_t((n + 1) / 2); }};
    EXPECT_TRUE(
        ZVZFileWriteWithRetries(std::string(100, 'a').data(), 100, ZVZFileScriptedWriter::write, &halves));
    // Interrupted calls are retried and not counted.
    int interruptions = 0;
    // 80 EINTR failures then one full write: 81 calls in all, none of the interrupted ones counted
    // against the cap.
    ZVZFileScriptedWriter interrupted{[&](size_t n) {
        if (interruptions++ < 80) {
            errno = EINTR;
            return ssize_t(-1);
        }
        return ssize_t(n);
    }};
    EXPECT_TRUE(ZVZFileWriteWithRetries("abc", 3, ZVZFileScriptedWriter::write, &interrupted));
    EXPECT_EQ(interrupted.calls, 81);
    // Errors, zero and more than asked are failures; length 0 makes no call.
    for (ssize_t answer : {ssize_t(-1), ssize_t(0), ssize_t(4)}) {
        ZVZFileScriptedWriter w{[&](size_t) {
            errno = EIO;
            return answer;
        }};
        EXPECT_FALSE(ZVZFileWriteWithRetries("abc", 3, ZVZFileScriptedWriter::write, &w));
        EXPECT_EQ(w.calls, 1);
    }
    ZVZFileScriptedWriter none{[](size_t n) { return ssize_t(n); }};
    EXPECT_FALSE(ZVZFileWriteWithRetries("", 0, ZVZFileScriptedWriter::write, &none));
    EXPECT_EQ(none.calls, 0);
}

// Null file, null path, a path in a missing directory and closing a null file must all fail, and
// the log must contain the three expected error messages.
TEST_F(ZVZFileTest, OpeningFailures) {
    zvz_test::ScopedLogContext log(dir_);
    EXPECT_FALSE(ZVZFileInitWithPath(nullptr, path().c_str(), false));
    ZVZFile file;
    EXPECT_FALSE(ZVZFileInitWithPath(&file, nullptr, false));
    EXPECT_FALSE(ZVZFileInitWithPath(&file, (dir_ / "missing" / "x").c_str(), false));
    EXPECT_FALSE(ZVZFileCloseWithOffset(nullptr, nullptr));
    std::string text = log.log();
    EXPECT_NE(text.find("] Error: file is null\n"), std::string::npos);
    EXPECT_NE(text.find("] Error: Unable to open file "), std::string::npos);
    EXPECT_NE(text.find("] Error: file descriptor invalid\n"), std::string::npos);
}

TEST_F(ZVZFileTest, NumbersToText) {
    char buffer[21];
    EXPECT_STREQ(ZVZFileUInt64ToString(0, false, buffer), "0");
    // The largest value has 20 decimal digits, which with the terminating 0 fill all 21 bytes of
    // the buffer.
    EXPECT_STREQ(ZVZFileUInt64ToString(UINT64_MAX, false, buffer), "18446744073709551615");
    EXPECT_STREQ(ZVZFileUInt64ToString(UINT64_MAX, true, buffer), "ffffffffffffffff");
    EXPECT_STREQ(ZVZFileUInt64ToString(0xabc, true, buffer), "abc");
}

class ZVZFileReaderTest : public ZVZFileTest {};

// Of the seven lines only the three well-formed ones survive: the empty line, the non-UTF-8 line,
// the non-JSON line and the cut last line are each dropped alone.
TEST_F(ZVZFileReaderTest, KeepsEveryGoodLineAndSkipsOnlyBadOnes) {
    {
        std::ofstream out(path(), std::ios::binary);
        out << "{\"a\":{\"n\":1}}\n"
            << "\n"  // empty
            << "{\"b\":[1,2]}\n"
            << "{\"bad\":\"\xff\xfe\"}\n"  // not UTF-8: only this line goes
            << "not json\n"
            << "{\"c\":{\"text\":\"caf\xc3\xa9\"}}\n"
            << "{\"cut\":{\"free\":1,\"to";  // cut by a crash
    }
    auto sections = ZVZFileReadSections(path().c_str(), true);
    ASSERT_TRUE(sections);
    ASSERT_EQ(sections->size(), 3u);
    EXPECT_EQ((*sections)[0]["a"]["n"].integerValue(), 1);
    EXPECT_EQ((*sections)[1]["b"].count(), 2u);
    EXPECT_EQ((*sections)[2]["c"]["text"].string(), "caf\xc3\xa9");
    EXPECT_TRUE(std::filesystem::exists(path()));  // a readable file is never deleted

    // A transform maps sections; nullopt drops them.
    auto keys =
        ZVZFileReadSections(path().c_str(), false, [](const fnd::Value& v) -> std::optional<fnd::Value> {
            if (v["b"].isArray()) return std::nullopt;
            return fnd::Value(v.dictionary().keys().front());
        });
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 2u);
    EXPECT_EQ((*keys)[1].string(), "c");

    // An empty file has no sections.
    std::ofstream(path("empty"), std::ios::binary).close();
    auto empty = ZVZFileReadSections(path("empty").c_str(), false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST_F(ZVZFileReaderTest, UnreadableFiles) {
    zvz_test::ScopedLogContext log(dir_);
    EXPECT_FALSE(ZVZFileReadSections(path("missing").c_str(), true));
    EXPECT_NE(log.log().find("WARN  [ZVZFileReadSections:"), std::string::npos);
    EXPECT_NE(log.log().find("] Unable to read file " + path("missing") + "\n"), std::string::npos);
    // Address 8 is below the 4096 bound and is rejected before any use; the directory fails the
    // regular-file check.
    EXPECT_FALSE(ZVZFileReadSections(reinterpret_cast<const char*>(8), true));
    EXPECT_NE(log.log().find("] Error: input path is invalid\n"), std::string::npos);
    EXPECT_FALSE(ZVZFileReadSections(dir_.c_str(), false));  // a directory
}

// The first two cases both expect abc, once from a literal and once from a std::string.
TEST_F(ZVZFileReaderTest, HexDecoding) {
    struct Case {
        const char* hex;
        std::optional<std::string> text;
    } cases[] = {
        {"616263", "abc"},
        {"616263", std::string("abc")},
        {"4A4b", "JK"},
        {"6162zz63", "ab"},   // stops at the first pair that is not two hex digits
        {"61626", "ab"},      // an odd last digit is ignored
        {"6100626364", "a"},  // up to the first 0 byte
        {"", ""},
        {"ff", std::nullopt},  // not UTF-8
        {"c3a9", "\xc3\xa9"},
    };
    for (const auto& c : cases) EXPECT_EQ(ZVZFileHexDecodeString(c.hex), c.text) << c.hex;

    char out[9];
    const uint8_t bytes[] = {0x00, 0x7f, 0xab, 0xff};
    // Four bytes give eight digits plus the terminating 0, so out holds 9 bytes.
    ZVZSafeHexToString(bytes, 4, out);
    EXPECT_STREQ(out, "007fabff");
    // A null source writes an empty text whatever the length.
    ZVZSafeHexToString(nullptr, 4, out);
    EXPECT_STREQ(out, "");
    char pair[2];
    ZVZHexFromByte(0x9c, pair);
    EXPECT_EQ(std::string(pair, 2), "9c");
}

}  // namespace
