/*
 * Tests ZVZReportAdapter against real folders: each test writes record files into a scratch
 * folder, builds an adapter and checks what transportBytes() gives. The bytes are checked three
 * ways: by running protoc on them (against the message's .proto, or raw field numbers only), by
 * re-encoding protoReport() and protoFilesPayload() with nanopb, and by reading a hand-wrapped
 * payload with ZVZReportMessageReader. The fixture gives every test a fresh folder and removes it
 * afterwards, and it captures log output so tests can check the error lines the adapter writes.
 */
#include "ruzoduve/crash/ZVZReportAdapter.h"

#include <gtest/gtest.h>
#include <pb_encode.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "platform/foundation/Log.h"
#include "ruzoduve/crash/ZVZReportMessageReader.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace {

// An install ID source that answers a fixed optional, so a test can pass an ID or none.
class ZVZReportAdapterTestInstallID : public ZVZInstallIDSource {
  public:
    explicit ZVZReportAdapterTestInstallID(std::optional<std::string> id) : id_(std::move(id)) {}
    std::optional<std::string> installID() const override { return id_; }

  private:
    std::optional<std::string> id_;
};

class ZVZReportAdapterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder sits under "prepared" with a 32-hex-digit name, inside a scratch directory
        // that TearDown removes whole.
        dir_ = zvz_test::makeScratchDirectory("adapter");
        folder_ = dir_ / "prepared" / "0123456789abcdef0123456789abcdef";
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void write(const std::string& name, const std::string& text) {
        // Binary mode writes the text byte for byte, so "\n" stays a single newline and the files'
        // contents can be compared exactly.
        std::ofstream(folder_ / name, std::ios::binary) << text;
    }
    // The default ID is the one the decoded installation_uuid is checked against.
    std::shared_ptr<ZVZReportAdapter> adapter(std::optional<std::string> installID = "install-uuid-1") {
        return std::make_shared<ZVZReportAdapter>(folder_.string(), "1:1234:ios:abcd",
                                                  std::make_shared<ZVZReportAdapterTestInstallID>(installID));
    }
    // protoc's reading of the bytes: with the message's .proto, or raw field numbers.
    std::string protoc(const fnd::Data& bytes, bool raw = false) {
        // Both files are reused by every call, so each call overwrites the last call's input and
        // output.
        const auto in = dir_ / "message.bin", out = dir_ / "message.txt";
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::string command =
            std::string(LK_PROTOC) +
            (raw ? " --decode_raw"
                 : " --decode=vodade.zerozidevez.Report -I " LK_ZVZ_PROTO_DIR " ZVZReportMessage.proto") +
            " < " + in.string() + " > " + out.string() + " 2>&1";
        // Because stderr is sent to the same file, protoc's complaints come back as the returned
        // text, and a nonzero exit also fails the test.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream text(out);
        std::stringstream s;
        s << text.rdbuf();
        return s.str();
    }
    static std::vector<std::string> filenames(const std::string& decoded) {
        std::vector<std::string> names;
        // Captures the quoted text after each "filename:". protoc prints non-ASCII bytes as octal
        // escapes, so names come back in that escaped form.
        static const std::regex re(R"(filename: "([^"]*)\")");
        for (std::sregex_iterator it(decoded.begin(), decoded.end(), re), end; it != end; ++it)
            names.push_back((*it)[1]);
        return names;
    }
    bool logged(const std::string& text) {
        // Waits for pending log writes to land before the capture is searched.
        VDULoggerWaitForWrites();
        return log_.contains(text);
    }

    std::filesystem::path dir_, folder_;
    fnd::LogCapture log_;
};

// Files are taken in case-insensitive order in any script: "éa" before "Éb" (their bytes
// alone would put É first).
// Files go in the order the locale sorts their paths, case set aside: an accented name
// beside its plain letter, not after every ASCII one.
TEST_F(ZVZReportAdapterTest, FilesAreOrderedAsTheLocaleSortsThem) {
    write("metadata.zvzrecord", R"({"identity":{"build_version":"18.6.0","session_id":"0123"}})"
                                "\n");
    // Four names mix case and accents, and each gets the same one-line contents, so only sorting
    // decides their order.
    for (const char* name : {"\xc3\x89" "b.zvzrecord", "Zeta.zvzrecord", "\xc3\xa9" "a.zvzrecord", "alpha.zvzrecord"})
        write(name, R"({"log":{"msg":"6869"}})"
                    "\n");
    auto bytes = adapter()->transportBytes();
    ASSERT_TRUE(bytes);
    const auto names = filenames(protoc(*bytes));
    // The metadata file is a record file too, which makes five.
    ASSERT_EQ(names.size(), 5u);
    // Case is ignored, so "Zeta" sorts after "metadata", and the accented names sit right after
    // "alpha".
    EXPECT_EQ(names[0], "alpha.zvzrecord");
    EXPECT_EQ(names[1], "\\303\\251a.zvzrecord");  // "éa" as protoc prints it
    EXPECT_EQ(names[2], "\\303\\211b.zvzrecord");  // "Éb"
    EXPECT_EQ(names[3], "metadata.zvzrecord");
    EXPECT_EQ(names[4], "Zeta.zvzrecord");
}

TEST_F(ZVZReportAdapterTest, AFolderBecomesOneMessageThatProtocReads) {
    write("metadata.zvzrecord", R"({"identity":{"build_version":"18.6.0","session_id":"0123"}})"
                                "\n"
                                "{not json\n"
                                "\n"
                                R"({"host":{"platform":"iOS","model":"iPad8,1"}})"
                                "\n"
                                R"({"application":{"build_version":"412","display_version":null}})"
                                "\n");
    write("log_a.zvzrecord", R"({"log":{"msg":"6869"}})"
                             "\n");
    write("signal.zvzrecord", R"({"signal":{"number":11}})"
                              "\n");
    write("signal.zvzrecord.symbolicated", R"({"threads":[[]]})"
                                           "\n");
    // sdk.log has no record suffix, so it must not show up among the file names.
    write("sdk.log", "INFO crash-time diagnostics\n");
    // A megabyte of image records: more than an array field of the Debian library could hold.
    std::string images;
    while (images.size() < (1u << 20)) images += "0123456789abcdefghijklmnopqrstuvwxyz-binary-image-line\\n";
    write("binary_images.zvzrecord", images);

    auto bytes = adapter()->transportBytes();
    ASSERT_TRUE(bytes);
    // More than a megabyte of output proves the image file's contents were streamed in whole.
    EXPECT_GT(bytes->size(), 1u << 20);
    const std::string decoded = protoc(*bytes);
    // sdk_version comes from the identity section's build_version.
    EXPECT_NE(decoded.find("sdk_version: \"18.6.0\"\n"), std::string::npos) << decoded.substr(0, 400);
    EXPECT_NE(decoded.find("zav_app_id: \"1:1234:ios:abcd\"\n"), std::string::npos);
    // The platform "iOS" is lower-cased to "ios", so it decodes as IOS.
    EXPECT_NE(decoded.find("platform: IOS\n"), std::string::npos);
    EXPECT_NE(decoded.find("installation_uuid: \"install-uuid-1\"\n"), std::string::npos);
    EXPECT_NE(decoded.find("build_version: \"412\"\n"), std::string::npos);
    EXPECT_NE(protoc(*bytes, true).find("\n7: \"\"\n"), std::string::npos)
        << "null is sent as an empty string";
    EXPECT_EQ(filenames(decoded),
              (std::vector<std::string>{"binary_images.zvzrecord", "log_a.zvzrecord", "metadata.zvzrecord",
                                        "signal.zvzrecord", "signal.zvzrecord.symbolicated"}))
        << "sorted case-insensitively; sdk.log stays behind";
    // The megabyte arrives whole (protoc escapes each backslash).
    std::string escaped;
    for (char c : images) escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_NE(decoded.find("contents: \"" + escaped + "\""), std::string::npos);
    EXPECT_NE(decoded.find("contents: \"{\\\"threads\\\":[[]]}\\n\""), std::string::npos);

    EXPECT_TRUE(logged("line (2)")) << "the bad line is named by its 1-based number";
    EXPECT_TRUE(logged("Expected encodable string, but found NSNull instead."));
    // A second adapter on the unchanged folder must give the same bytes, so the listing order and
    // the contents are deterministic.
    EXPECT_EQ(adapter()->transportBytes(), bytes) << "the same bytes every time";
}

// The building steps are the message transportBytes() sends: the report encodes to the same
// bytes, and the files payload alone, wrapped as the report's payload field, reads back as
// the folder's files in order.
TEST_F(ZVZReportAdapterTest, TheReportAndFilesPayloadStepsAreWhatIsSent) {
    write("metadata.zvzrecord", R"({"identity":{"build_version":"18.6.0"},"host":{"platform":"mac"}})"
                                "\n");
    write("signal.zvzrecord", R"({"signal":{"number":6}})"
                              "\n");
    write("Binary_images.zvzrecord", "image\n");
    auto made = adapter();
    auto sent = made->transportBytes();
    ASSERT_TRUE(sent);

    // Encodes twice, first to size the buffer and then to fill it, the same two passes
    // transportBytes() makes.
    auto encode = [](const pb_msgdesc_t* fields, const void* message) {
        pb_ostream_t sizing = PB_OSTREAM_SIZING;
        EXPECT_TRUE(pb_encode(&sizing, fields, message));
        std::string bytes(sizing.bytes_written, '\0');
        pb_ostream_t writing = pb_ostream_from_buffer(reinterpret_cast<pb_byte_t*>(bytes.data()), bytes.size());
        EXPECT_TRUE(pb_encode(&writing, fields, message));
        return bytes;
    };
    const vodade_zerozidevez_Report report = made->protoReport();
    // The report built alone must encode to exactly the bytes that were sent.
    EXPECT_EQ(encode(vodade_zerozidevez_Report_fields, &report),
              std::string(reinterpret_cast<const char*>(sent->data()), sent->size()));
    // "mac" maps to platform 5, MAC_OS_X.
    EXPECT_EQ(report.platform, vodade_zerozidevez_Platform_MAC_OS_X);

    const vodade_zerozidevez_FilesPayload payload = made->protoFilesPayload();
    const std::string files = encode(vodade_zerozidevez_FilesPayload_fields, &payload);
    std::string wrapped = "\x52";  // field 10, length-delimited
    // Writes the payload length as a varint, 7 bits at a time with the high bit set while more
    // follow. For example, 300 becomes 0xAC (44 | 0x80) and then 0x02.
    for (size_t length = files.size();; length >>= 7) {
        wrapped += char(length < 0x80 ? length : (length & 0x7f) | 0x80);
        if (length < 0x80) break;
    }
    wrapped += files;
    auto decoded = ZVZReportMessageReader::decode(reinterpret_cast<const uint8_t*>(wrapped.data()),
                                                  wrapped.size());
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->files.size(), 3u);
    // The capital B does not count, because the comparison ignores case: "Binary_images" sorts
    // before "metadata".
    EXPECT_EQ(decoded->files[0].name, "Binary_images.zvzrecord");
    EXPECT_EQ(decoded->files[0].contents, "image\n");
    EXPECT_EQ(decoded->files[1].name, "metadata.zvzrecord");
    EXPECT_EQ(decoded->files[2].name, "signal.zvzrecord");
    EXPECT_EQ(decoded->files[2].contents, "{\"signal\":{\"number\":6}}\n");
    // The wrapped buffer holds field 10 only, so the reader sees no sdk version.
    EXPECT_TRUE(decoded->sdkVersion.empty()) << "the payload alone carries no report fields";
}

TEST_F(ZVZReportAdapterTest, EmptyFieldsAreWrittenAndPlatformZeroIsLeftOut) {
    // No metadata, no install ID, an empty folder: every bytes field is present and empty,
    // the payload is present and holds no file, and there is no platform field.
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    // A null install ID model and an empty app ID must still give bytes.
    auto bytes = ZVZReportAdapter(folder_.string(), "", nullptr).transportBytes();
    ASSERT_TRUE(bytes);
    const std::string raw = protoc(*bytes, true);
    // Raw decoding lists exactly fields 1, 3, 5, 6, 7 and 10, each empty. No other field appears,
    // the platform field included.
    EXPECT_EQ(raw, "1: \"\"\n3: \"\"\n5: \"\"\n6: \"\"\n7: \"\"\n10: \"\"\n") << raw;
    const std::string decoded = protoc(*bytes);
    EXPECT_EQ(decoded.find("platform"), std::string::npos);
    EXPECT_TRUE(filenames(decoded).empty());
}

TEST_F(ZVZReportAdapterTest, PlatformNames) {
    // Matching ignores case but needs the whole string: "mac os x" gives 0. A number or a JSON
    // null also gives 0.
    const std::pair<fnd::Value, int32_t> cases[] = {
        {fnd::Value("iOS"), 1}, {fnd::Value("ios"), 1},      {fnd::Value("TVOS"), 2},
        {fnd::Value("Mac"), 5}, {fnd::Value("mac os x"), 0}, {fnd::Value("linux"), 0},
        {fnd::Value(""), 0},    {fnd::Value(int64_t(1)), 0}, {fnd::Value(), 0},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(ZVZReportAdapter::protoPlatformFromString(value), expected) << value.description();
    EXPECT_EQ(ZVZReportAdapter::protoPlatformFromString(std::nullopt), 0);
}

TEST_F(ZVZReportAdapterTest, AFileThatChangesAfterListingGivesNoBytesAtAll) {
    write("metadata.zvzrecord", R"({"identity":{"build_version":"1"}})"
                                "\n");
    // 5000 bytes means a missing file changes the sizes the encoder expects.
    write("signal.zvzrecord", std::string(5000, 'x'));
    auto a = adapter();
    ASSERT_TRUE(a->transportBytes());
    // The file is removed after the listing, so the next encode finds it gone during the sizing
    // pass.
    std::filesystem::remove(folder_ / "signal.zvzrecord");
    EXPECT_FALSE(a->transportBytes()) << "a partial message is never handed out as a report";
    EXPECT_TRUE(logged("Error in nanopb encoding for size: record file vanished"));

    // A shorter file under the same name works, because both passes read the file as it is now.
    write("signal.zvzrecord", "short");
    EXPECT_TRUE(a->transportBytes()) << "sized and written from the same file";
}

TEST_F(ZVZReportAdapterTest, AFileUnreadableWhenListedGoesEmpty) {
    write("metadata.zvzrecord", "");
    // A directory with a record's suffix is listed but cannot be read, so it goes into the message
    // with empty contents.
    std::filesystem::create_directories(folder_ / "odd.zvzrecord");  // a directory with a record's name
    auto bytes = adapter()->transportBytes();
    ASSERT_TRUE(bytes);
    const std::string decoded = protoc(*bytes);
    EXPECT_NE(decoded.find("filename: \"odd.zvzrecord\""), std::string::npos) << decoded;
    const std::string raw = protoc(*bytes, true);
    // In the raw nesting, the file's field 1 is its name and field 2 its contents, here empty.
    EXPECT_NE(raw.find("1: \"odd.zvzrecord\"\n    2: \"\"\n"), std::string::npos) << raw;
    EXPECT_TRUE(logged("Failed to read from"));
}

}  // namespace
