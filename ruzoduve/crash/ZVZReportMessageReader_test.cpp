/*
 * Checks three things: the crash-report message built from a prepared report folder decodes back
 * into the same fields, file names that arrive over the network are made safe before they become
 * paths, and the telemetry collector stores and prints the reports it receives. The fixture writes
 * a prepared folder "abc" into a scratch directory, with three record files and an sdk.log.
 * message() turns that folder into transport bytes through ZVZReportAdapter. The collector case
 * wraps two adapter events in one upload request and posts it against a virtual clock. It then
 * checks the collected folders, the printed text and the JSON line, and finally posts a payload
 * that is not a report message.
 */
#include "ruzoduve/crash/ZVZReportMessageReader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/dispatch/VirtualClock.h"
#include "platform/net/Session.h"
#include "ruzoduve/crash/ZVZReportAdapter.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/data_transport/ZVRCOREndpoints.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTPostTestSupport.h"
#include "ruzoduve/data_transport/kvt/ZVRKVTUploadOperation.h"
#include "tools/telemetry-collector/CrashReportSummary.h"
#include "tools/telemetry-collector/TelemetryCollector.h"

namespace {

// A fixed install identity, so the decoded installationUUID and the printed summary line can be
// matched exactly.
class ZVZReportMessageReaderTestInstallID : public ZVZInstallIDSource {
  public:
    std::optional<std::string> installID() const override { return "7f3e-install"; }
};

// A data object whose transport bytes are five fixed bytes. It gives target 1002 a payload the
// reader rejects; the first test checks that the same bytes fail to decode.
class ZVZReportMessageReaderTestBytes : public ZVRCOREventDataObject {
  public:
    std::optional<fnd::Data> transportBytes() override { return fnd::Data{0x52, 0xff, 0xff, 0xff, 0x0f}; }
};

class ZVZReportMessageReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = zvz_test::makeScratchDirectory("reader");
        folder_ = dir_ / "prepared" / "abc";
        std::filesystem::create_directories(folder_);
        // The test expects the identity build_version to decode as sdkVersion, and the
        // application's build and display versions to decode as buildVersion "412" and
        // displayVersion "2.1".
        write("metadata.zvzrecord", R"({"identity":{"session_id":"abc","build_version":"18.6.0"}})"
                                    "\n"
                                    R"({"host":{"platform":"ios"}})"
                                    "\n"
                                    R"({"application":{"build_version":"412","display_version":"2.1"}})"
                                    "\n");
        // The second thread is the crashed one, so the summary takes its frames from the second
        // entry of the symbolicated threads.
        write("signal.zvzrecord",
              R"({"signal":{"number":11}})"
              "\n"
              R"({"threads":[{"crashed":false,"stacktrace":[1]},{"crashed":true,"stacktrace":[2,3,4]}]})"
              "\n");
        // The crashed thread's three frames include one whose symbol and library are null; the
        // expected summary lists only the other two, each formatted as "symbol (library +
        // offset)".
        write("signal.zvzrecord.symbolicated",
              R"x({"threads":[[{"symbol":"idle","offset":1,"library":"libc.so.6"}],)x"
              R"x([{"symbol":"crashHere()","raw_symbol":"_Z9crashHerev","offset":4,"library":"larkspan"},)x"
              R"x({"symbol":null,"raw_symbol":null,"offset":0,"library":null},)x"
              R"x({"symbol":"main","offset":9,"library":"larkspan"}]]})x"
              "\n");
        // The log file must not travel: the decoded message holds three files, and the collected
        // folders have no sdk.log.
        write("sdk.log", "not sent\n");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    void write(const std::string& name, const std::string& text) { std::ofstream(folder_ / name) << text; }
    // EXPECT_TRUE records a failure without stopping the test, and value_or returns empty data, so
    // the caller's decode fails rather than reading an empty optional.
    fnd::Data message() {
        auto bytes = ZVZReportAdapter(folder_.string(), "1:99:ios:app",
                                      std::make_shared<ZVZReportMessageReaderTestInstallID>())
                         .transportBytes();
        EXPECT_TRUE(bytes);
        return bytes.value_or(fnd::Data{});
    }

    std::filesystem::path dir_, folder_;
};

TEST_F(ZVZReportMessageReaderTest, ReadsBackWhatTheAdapterWrites) {
    const fnd::Data bytes = message();
    auto report = ZVZReportMessageReader::decode(bytes.data(), bytes.size());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->sdkVersion, "18.6.0");
    EXPECT_EQ(report->zavAppID, "1:99:ios:app");
    EXPECT_EQ(report->platform, 1);
    EXPECT_EQ(report->installationUUID, "7f3e-install");
    EXPECT_EQ(report->buildVersion, "412");
    EXPECT_EQ(report->displayVersion, "2.1");
    // Three files: the three record files, without sdk.log.
    ASSERT_EQ(report->files.size(), 3u);
    EXPECT_EQ(report->files[1].name, "signal.zvzrecord");
    EXPECT_EQ(telemetry::CrashReportSummary::crashedThreadFrames(*report),
              (std::vector<std::string>{"crashHere() (larkspan + 4)", "main (larkspan + 9)"}));

    std::string error;
    // Dropping the last three bytes must fail the decode and fill in the error text.
    EXPECT_FALSE(ZVZReportMessageReader::decode(bytes.data(), bytes.size() - 3, &error));
    EXPECT_FALSE(error.empty());
    // The same complete bytes fail when 16 is passed as the fourth argument.
    EXPECT_FALSE(ZVZReportMessageReader::decode(bytes.data(), bytes.size(), &error, 16));
    const uint8_t garbage[] = {0x52, 0xff, 0xff, 0xff, 0x0f};
    EXPECT_FALSE(ZVZReportMessageReader::decode(garbage, sizeof garbage));
}

// Slashes and spaces become '_', and a name that is empty or ".." becomes "unnamed-" followed by
// the index passed as the second argument.
TEST_F(ZVZReportMessageReaderTest, FileNamesFromTheNetworkStayInTheirFolder) {
    const std::pair<std::string, std::string> cases[] = {
        {"signal.zvzrecord", "signal.zvzrecord"},
        {"../../etc/passwd", ".._.._etc_passwd"},
        {"..", "unnamed-3"},
        {"", "unnamed-3"},
        {"a b/c", "a_b_c"},
    };
    for (const auto& [name, safe] : cases)
        EXPECT_EQ(telemetry::CrashReportSummary::safeFileName(name, 3), safe);
}

TEST_F(ZVZReportMessageReaderTest, TheCollectorWritesEachReportToAFolderAndSummarisesIt) {
    dispatch::VirtualClock clock;
    char* printed = nullptr;
    size_t printedSize = 0;
    // open_memstream collects everything the collector prints in memory; printed and printedSize
    // are only current after a flush.
    FILE* print = open_memstream(&printed, &printedSize);
    telemetry::Collector::Options options;
    options.reportsDirectory = (dir_ / "collected").string();
    options.print = print;
    telemetry::Collector collector(options);

    ZVRCOREventSet events;
    // Both events point at the same folder, so one upload must carry two reports.
    for (int i = 0; i < 2; ++i) {
        auto e = ZVRCOREvent::make("1206", 1002);
        e->setDataObject(std::make_shared<ZVZReportAdapter>(
            folder_.string(), "1:99:ios:app", std::make_shared<ZVZReportMessageReaderTestInstallID>()));
        e->setClockSnapshot(ZVRCORClock::snapshot());
        events.insert(e);
    }
    auto body = ZVRKVTUploadOperation::constructRequestProtoWithEvents(events);
    ASSERT_TRUE(body);
    // Posts to the collector's URL for target 1002. An absent status counts as 0, so the check for
    // 200 fails instead of crashing.
    auto post = [&](const fnd::Data& data) {
        const auto status = ZVRKVTTestPostStatus(
            clock, ZVRKVTTestUploadRequest(collector.urlForTarget(1002), 1002, "application/x-protobuf",
                                           ZVRKVTBuildAPIKey(), data));
        EXPECT_TRUE(status);
        return status.value_or(0);
    };
    EXPECT_EQ(post(*body), 200);
    auto uploads = collector.uploads();
    ASSERT_EQ(uploads.size(), 1u);
    ASSERT_EQ(uploads[0].reports.size(), 2u);
    // Reports are stored in numbered folders in arrival order. The symbolicated record must arrive
    // at full size, and sdk.log must not arrive at all.
    for (const char* folder : {"report-0001", "report-0002"}) {
        const auto path = dir_ / "collected" / folder;
        EXPECT_EQ(std::filesystem::file_size(path / "signal.zvzrecord.symbolicated"),
                  std::filesystem::file_size(folder_ / "signal.zvzrecord.symbolicated"));
        EXPECT_TRUE(std::filesystem::exists(path / "metadata.zvzrecord"));
        EXPECT_FALSE(std::filesystem::exists(path / "sdk.log"));
    }
    // The flush updates printed and printedSize before the text is read.
    std::fflush(print);
    const std::string text(printed, printedSize);
    EXPECT_NE(text.find("crash report: sdk \"18.6.0\", app \"1:99:ios:app\", platform 1, installation "
                        "\"7f3e-install\", build \"412\", version \"2.1\""),
              std::string::npos)
        << text;
    // Each file name is printed indented by four spaces, and its frames by six with a "#n" index.
    EXPECT_NE(text.find("    signal.zvzrecord.symbolicated "), std::string::npos);
    EXPECT_NE(text.find("      #0 crashHere() (larkspan + 4)\n      #1 main (larkspan + 9)\n"),
              std::string::npos);
    EXPECT_NE(
        telemetry::Collector::jsonLine(uploads[0]).find("\"crashedThread\":[\"crashHere() (larkspan + 4)\""),
        std::string::npos);

    // A payload of target 1002 that is no report message is noted, and answered as scripted.
    auto bad = ZVRCOREvent::make("1206", 1002);
    bad->setDataObject(std::make_shared<ZVZReportMessageReaderTestBytes>());
    bad->setClockSnapshot(ZVRCORClock::snapshot());
    // The collector still answers 200, but it records the problem on the second upload and stores
    // no reports for it.
    EXPECT_EQ(post(*ZVRKVTUploadOperation::constructRequestProtoWithEvents({bad})), 200);
    ASSERT_EQ(collector.uploadCount(), 2u);
    EXPECT_NE(collector.uploads()[1].reportProblem.find("not a crash report message"), std::string::npos);
    EXPECT_TRUE(collector.uploads()[1].reports.empty());
    // The collector is stopped before the stream it prints to is closed and freed.
    collector.stop();
    std::fclose(print);
    std::free(printed);
}

}  // namespace
