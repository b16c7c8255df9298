/*
 * Checks, byte for byte, a body made of a text field, an in-memory file part, a streamed binary
 * file, and a name carrying a quote and CRLF. It also checks that a missing file adds nothing,
 * that populateRequest() sets the method and headers from the written body, and that two generated
 * boundaries differ.
 */
#include "ruzoduve/crash/network/ZVZMultipartMimeStreamEncoder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ruzoduve/crash/capture/CrashTestSupport.h"

namespace {

TEST(ZVZMultipartMimeStreamEncoderTest, FieldsAndFilesByteForByte) {
    auto dir = zvz_test::makeScratchDirectory("multipart");
    std::string file = (dir / "report.bin").string();
    // The bytes include a NUL, which shows that the file part is copied as binary data, not as a C
    // string.
    std::ofstream(file, std::ios::binary) << std::string("\x00\x01\x02", 3);
    std::ostringstream out;
    ZVZMultipartMimeStreamEncoder encoder(out, "B0UND");
    encoder.beginEncoding();
    encoder.addFieldName("app", "1:2:ios:3");
    encoder.addFieldName("log", "log.txt", "text/plain", fnd::Data{'h', 'i'});
    EXPECT_TRUE(encoder.addFile(file, "report.bin", "application/octet-stream", "file"));
    // The missing file's part appears nowhere in the expected text, since addFile() opens the file
    // before writing.
    EXPECT_FALSE(encoder.addFile((dir / "missing").string(), "m", "x/y", "f"));
    encoder.addFieldName("evil\"\r\nX-Injected: 1", "v");
    encoder.endEncoding();
    std::string expected =
        "--B0UND\r\nContent-Disposition: form-data; name=\"app\"\r\n\r\n1:2:ios:3\r\n"
        "--B0UND\r\nContent-Disposition: form-data; name=\"log\"; filename=\"log.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\nhi\r\n"
        "--B0UND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"report.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        std::string("\x00\x01\x02", 3) +
        "\r\n"
        "--B0UND\r\nContent-Disposition: form-data; name=\"evil%22%0D%0AX-Injected: 1\"\r\n\r\nv\r\n"
        "--B0UND--\r\n";
    EXPECT_EQ(out.str(), expected);
    // length() must equal the bytes actually in the stream, including the closing delimiter.
    EXPECT_EQ(encoder.length(), expected.size());

    std::string bodyPath = (dir / "body").string();
    std::ofstream(bodyPath, std::ios::binary) << out.str();
    net::Request request;
    ASSERT_TRUE(ZVZMultipartMimeStreamEncoder::populateRequest(request, bodyPath, "B0UND"));
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(*request.headers.value("Content-Type"), "multipart/form-data; boundary=B0UND");
    // Content-Length comes from the file's size, which equals the encoded body's length.
    EXPECT_EQ(*request.headers.value("Content-Length"), std::to_string(expected.size()));
    EXPECT_NE(ZVZMultipartMimeStreamEncoder::generateBoundary(),
              ZVZMultipartMimeStreamEncoder::generateBoundary());
    std::filesystem::remove_all(dir);
}

}  // namespace
