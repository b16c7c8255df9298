// receipt-fixture as a program: a description becomes a signed receipt file, and `read`
// reports what the analytics receipt reader finds in it, for the device given.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

namespace fs = std::filesystem;

// Status stays -1 when popen fails or the tool does not exit normally. Output holds standard
// output and error together.
struct ReceiptToolRun {
    int status = -1;
    std::string output;
};

// Runs the tool with a shell command line (arguments are fixed test paths without
// special characters) and collects its standard output and error.
ReceiptToolRun ReceiptToolRunCommand(const std::string& arguments) {
    // The 2>&1 sends error text down the same pipe, so a failing make's message lands in output
    // for the assertions to show and search.
    std::string command = std::string(LK_BINARY_DIR) + "/tools/receipt-fixture " + arguments + " 2>&1";
    ReceiptToolRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A failed popen returns status -1 with empty output, which any status assertion then reports
    // as a failure.
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    size_t got;
    // Appends only the bytes each read got, until fread returns 0 at end of stream.
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), got);
    int status = ::pclose(pipe);
    // pclose gives a wait status. Only a normal exit yields the tool's exit code; death by a
    // signal reads as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class ReceiptFixtureToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder is named by pid, so parallel test programs do not share it. Tests in one
        // program reuse the name, and TearDown clears it between them.
        directory = fs::temp_directory_path() / ("receipt-tool-" + std::to_string(::getpid()));
        fs::create_directories(directory);
    }
    void TearDown() override { fs::remove_all(directory); }
    fs::path directory;
    const std::string examples = std::string(LK_SOURCE_DIR) + "/tools/receipt-fixture/examples/";
    // Starts with a space so it can be appended straight after a receipt path.
    const std::string device =
        " --vendor-id 8F2C1A4E-5B6D-4E7F-9A0B-1C2D3E4F5061 --bundle-id com.vodade.larkspan";
};

TEST_F(ReceiptFixtureToolTest, MakesSignedReceiptsAndReadsThemBack) {
    std::string receipt = (directory / "receipt").string();
    auto made = ReceiptToolRunCommand("make " + examples + "subscription.json " + receipt);
    ASSERT_EQ(0, made.status) << made.output;
    ASSERT_TRUE(fs::exists(receipt));
    // A successful make must leave no ".tmp" file beside the receipt.
    EXPECT_FALSE(fs::exists(receipt + ".tmp"));

    auto read = ReceiptToolRunCommand("read " + receipt + device + " --bundle-version 305");
    ASSERT_EQ(0, read.status) << read.output;
    // Error text is mixed into the output, so any stray non-JSON text makes parse throw and fails
    // the test.
    auto report = nlohmann::json::parse(read.output);
    ASSERT_EQ(3u, report["entries"].size());
    EXPECT_EQ("com.vodade.larkspan.pro", report["entries"][0]["product_id"]);
    EXPECT_EQ(true, report["entries"][0]["is_trial_period"]);
    EXPECT_EQ(true, report["entries"][1]["is_in_intro_offer_period"]);
    EXPECT_EQ(5002, report["entries"][2]["web_order_line_item_id"]);
    EXPECT_EQ(true, report["validated"]);
    EXPECT_EQ(true, report["original_version_matches"]);
    EXPECT_TRUE(report["messages"].empty());

    // Another device: the hash does not match; a sandbox receipt is never validated.
    read = ReceiptToolRunCommand(
        "read " + receipt +
        " --vendor-id 00000000-0000-0000-0000-000000000001 --bundle-id com.vodade.larkspan");
    // The exit status is not checked here; only the report's fields are.
    report = nlohmann::json::parse(read.output);
    EXPECT_EQ(false, report["validated"]);
    EXPECT_EQ(39018, report["messages"][0]["code"]);
    read = ReceiptToolRunCommand("read " + receipt + device + " --sandbox");
    report = nlohmann::json::parse(read.output);
    EXPECT_EQ(false, report["validated"]);
    EXPECT_EQ(true, report["original_version_matches"]);
}

TEST_F(ReceiptFixtureToolTest, OddFieldsAndBadDescriptions) {
    std::string receipt = (directory / "odd").string();
    ASSERT_EQ(0, ReceiptToolRunCommand("make " + examples + "odd-fields.json " + receipt).status);
    auto read = ReceiptToolRunCommand("read " + receipt + device);
    auto report = nlohmann::json::parse(read.output);
    ASSERT_EQ(2u, report["entries"].size());
    EXPECT_EQ("long", report["entries"][0]["product_id"]);
    EXPECT_FALSE(report["entries"][0].contains("expires_date"));
    EXPECT_EQ(false, report["entries"][1]["is_trial_period"]);
    EXPECT_FALSE(report["entries"][1].contains("web_order_line_item_id"));
    EXPECT_EQ(false, report["validated"]);

    // The temporary ofstream is flushed and closed at the end of this statement, before the tool
    // runs.
    std::ofstream(directory / "bad.json") << R"({"in_app": [{"colour": "blue"}]})";
    auto bad = ReceiptToolRunCommand("make " + (directory / "bad.json").string() + " " + receipt);
    EXPECT_EQ(1, bad.status);
    EXPECT_NE(std::string::npos, bad.output.find("unknown entry field \"colour\"")) << bad.output;
    // With no arguments the tool exits 2, which is distinct from the 1 it returns for a bad
    // description.
    EXPECT_EQ(2, ReceiptToolRunCommand("").status);
    // A missing receipt file reads as no receipt.
    report =
        nlohmann::json::parse(ReceiptToolRunCommand("read " + (directory / "none").string() + device).output);
    // Read still exits with a JSON report: no entries and a single message.
    EXPECT_TRUE(report["entries"].empty());
    EXPECT_EQ(39009, report["messages"][0]["code"]);
}

}  // namespace
