/*
 * Tests for ZVZFileManager's folder tree and file operations, the execution identifier, the launch
 * marker, and how ZVZInternalReport reads a report folder. Every test runs in a scratch directory
 * that is set as the sandbox root. A fake main bundle supplies the bundle identifier that forms
 * the path namespace. TearDown resets both globals, so no state leaks into other tests. The
 * ZVZInternalReportTest fixture adds helpers that create an execution folder under active and
 * write a four-line metadata record into it.
 */
#include "ruzoduve/crash/ZVZFileManager.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/PropertyList.h"
#include "ruzoduve/crash/ZVZExecutionIdentifierModel.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/crash/ZVZLaunchMarkerModel.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"

namespace {

// Fixture shared by every test here, including ZVZInternalReportTest: each test gets a fresh
// sandbox "home" and a bundle folder under its own scratch directory.
class ZVZFileManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = zvz_test::makeScratchDirectory("folders");
        fnd::FileManager::setSandboxRoot((dir_ / "home").string());
        std::filesystem::create_directories(dir_ / "bundle");
        // The identifier contains "/", so TheTreeByteForByte can check that the namespace replaces
        // it with "_".
        fnd::Dictionary info{{"CFBundleIdentifier", fnd::Value("com.example/player")}};
        auto bytes = fnd::plist::serialize(fnd::Value(info), fnd::plist::Format::Xml);
        // A failed serialization ends SetUp here, before any Info.plist is written or the bundle
        // path is set.
        ASSERT_TRUE(bytes);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the bundle path is set and the plist can be read.
        std::ofstream(dir_ / "bundle" / "Info.plist", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
        fnd::Bundle::setMainResourcePath((dir_ / "bundle").string());
    }
    // The globals are reset before the directory is removed, so nothing left pointing at it
    // outlives the test.
    void TearDown() override {
        fnd::Bundle::setMainResourcePath("");
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(dir_);
    }
    // Opening in binary mode truncates any existing file; with the default empty text it just
    // creates an empty file.
    void write(const std::string& path, const std::string& text = "") {
        std::ofstream(path, std::ios::binary) << text;
    }
    std::filesystem::path dir_;
};

// Checks every path getter against the exact expected string, then checks which stage folders
// createReportDirectories really makes on disk.
TEST_F(ZVZFileManagerTest, TheTreeByteForByte) {
    ZVZFileManager files;
    std::string caches = (dir_ / "home" / "Library" / "Caches").string();
    // The expected root is the sandbox caches folder, then a fixed data folder, then the namespace
    // taken from the bundle identifier.
    std::string root = caches + "/com.zerozidevez.data/com.example_player";  // "/" becomes "_"
    EXPECT_EQ(files.rootPath(), root);
    EXPECT_EQ(ZVZFileManager::pathNamespace(), "com.example_player");
    EXPECT_EQ(files.versionedPath(), root + "/v5");
    EXPECT_EQ(files.settingsDirectoryPath(), root + "/v5/settings");
    EXPECT_EQ(files.settingsFilePath(), root + "/v5/settings/settings.json");
    EXPECT_EQ(files.settingsCacheKeyPath(), root + "/v5/settings/cache-key.json");
    EXPECT_EQ(files.structurePath(), root + "/v5/reports");
    EXPECT_EQ(files.activePath(), root + "/v5/reports/active");
    EXPECT_EQ(files.processingPath(), root + "/v5/reports/processing");
    EXPECT_EQ(files.preparedPath(), root + "/v5/reports/prepared");
    EXPECT_EQ(files.pendingPath(), root + "/v5/reports/pending");

    // Only three stage folders are created; pendingPath has a name but no folder, which the set
    // comparison below checks.
    ASSERT_TRUE(files.createReportDirectories());
    std::set<std::string> stages;
    for (const auto& entry : std::filesystem::directory_iterator(files.structurePath()))
        stages.insert(entry.path().filename().string());
    EXPECT_EQ(stages, (std::set<std::string>{"active", "processing", "prepared"}));  // never "pending"
    // Only the permission bits are compared, so the file type bits in status() do not matter.
    EXPECT_EQ(std::filesystem::status(files.activePath()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms(0755));

    // The identifier names a new folder directly under active, and the folder exists on disk once
    // the call returns.
    auto folder = files.setupNewPathForExecutionIdentifier("abc");
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, root + "/v5/reports/active/abc");
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
}

// Covers listing, sizes, moves and removal, including what each one returns on an empty or missing
// path.
TEST_F(ZVZFileManagerTest, FileOperations) {
    ZVZFileManager files;
    ASSERT_TRUE(files.createReportDirectories());
    std::string active = files.activePath();
    // Five bytes of text, so fileSize below must report 5.
    write(active + "/b.zvzrecord", "12345");
    write(active + "/a.log");
    // A hidden file and a hidden folder are placed next to the visible files: the listing must
    // leave out both of them.
    write(active + "/.hidden");
    std::filesystem::create_directories(active + "/.DS_Store.d");
    // Expected in name order: "a.log" comes before "b.zvzrecord" even though it was written
    // second.
    EXPECT_EQ(files.activePathContents(),
              (std::vector<std::string>{active + "/a.log", active + "/b.zvzrecord"}));
    std::vector<std::string> extensions;
    // The callback gets the extension without its dot; the first argument is not used here.
    files.enumerateFilesInDirectory(
        active, [&](const std::string&, const std::string& ext) { extensions.push_back(ext); });
    EXPECT_EQ(extensions, (std::vector<std::string>{"log", "zvzrecord"}));
    // A missing directory gives an empty list, not a failure.
    EXPECT_TRUE(files.contentsOfDirectory(active + "/missing").empty());

    EXPECT_EQ(files.fileSize(active + "/b.zvzrecord"), 5u);
    // A missing file gives an empty optional rather than a size of zero.
    EXPECT_FALSE(files.fileSize(active + "/missing"));

    // The item keeps its file name inside the target directory.
    EXPECT_TRUE(files.moveItemToDirectory(active + "/b.zvzrecord", files.processingPath()));
    EXPECT_TRUE(files.fileExists(files.processingPath() + "/b.zvzrecord"));
    // An empty source path and a missing source both return false.
    EXPECT_FALSE(files.moveItemToDirectory("", files.processingPath()));
    EXPECT_FALSE(files.moveItemToDirectory(active + "/missing", files.processingPath()));

    EXPECT_FALSE(files.removeItem(""));
    EXPECT_FALSE(files.removeItem(active + "/missing"));
    // Only listed entries are removed, so the call succeeds while ".hidden" stays.
    EXPECT_TRUE(files.removeContentsOfDirectory(active));
    EXPECT_FALSE(files.fileExists(active + "/a.log"));
    EXPECT_TRUE(files.fileExists(active + "/.hidden"));  // hidden entries are never listed, so never removed
}

// Execution IDs are 32 lowercase hex characters, and two models never share one. The launch marker
// is an empty file that reports whether the previous launch left it behind.
TEST_F(ZVZFileManagerTest, ExecutionIdentifiersAndTheLaunchMarker) {
    ZVZExecutionIdentifierModel first, second;
    EXPECT_EQ(first.executionID().size(), 32u);
    for (char c : first.executionID())
        EXPECT_TRUE(std::isxdigit(c) && !std::isupper(c)) << first.executionID();
    EXPECT_NE(first.executionID(), second.executionID());

    // Held by a shared pointer because ZVZLaunchMarkerModel takes one.
    auto files = std::make_shared<ZVZFileManager>();
    ASSERT_TRUE(files->createReportDirectories());
    ZVZLaunchMarkerModel marker(files);
    // The marker sits directly in the reports folder, not in any stage folder.
    EXPECT_EQ(marker.launchFailureMarkerPath(), files->structurePath() + "/launchmarker");
    EXPECT_FALSE(marker.launchFailureMarkerPresent());
    EXPECT_FALSE(marker.checkForAndCreateLaunchMarker());  // first launch: creates it
    EXPECT_TRUE(marker.launchFailureMarkerPresent());
    EXPECT_EQ(std::filesystem::file_size(marker.launchFailureMarkerPath()), 0u);
    EXPECT_TRUE(marker.checkForAndCreateLaunchMarker());  // the last launch never removed it
    EXPECT_TRUE(marker.removeLaunchFailureMarker());
    EXPECT_FALSE(marker.launchFailureMarkerPresent());
    // Removing a marker that is already gone returns false.
    EXPECT_FALSE(marker.removeLaunchFailureMarker());
}

// Adds helpers that create report folders under active and fill them with metadata.
class ZVZInternalReportTest : public ZVZFileManagerTest {
  protected:
    // Each call builds its own ZVZFileManager; it relies on the fixture's sandbox and bundle being
    // set.
    std::string folder(const std::string& name) {
        ZVZFileManager files;
        return *files.setupNewPathForExecutionIdentifier(name);
    }
    // Passing nullptr leaves out the session_id field. One-argument reportWithPath needs that
    // field as the identifier, so the folder can then not be read. The four lines are the
    // identity, host, application and executable sections.
    void writeMetadata(const std::string& path, const char* sessionId = "0123456789abcdef0123456789abcdef") {
        std::string identity = sessionId ? std::string("\"session_id\":\"") + sessionId + "\"," : "";
        write(path + "/metadata.zvzrecord",
              "{\"identity\":{\"generator\":\"Zerozidevez iOS SDK/8.1.0\"," + identity +
                  "\"started_at\":1700000000,\"org_id\":\"org\"}}\n"
                  "{\"host\":{\"os_display_version\":\"17.4.1\",\"os_build_version\":\"21E236\"}}\n"
                  "{\"application\":{\"build_version\":\"42\",\"display_version\":\"1.2\"}}\n"
                  "{\"executable\":{\"uuid\":\"00\"}}\n");
    }
};

TEST_F(ZVZInternalReportTest, MetadataFacts) {
    std::string path = folder("run1");
    writeMetadata(path);
    // The one-argument form takes the identifier from identity.session_id in the first metadata
    // line.
    auto report = ZVZInternalReport::reportWithPath(path);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->identifier(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(report->directoryName(), "run1");
    EXPECT_EQ(report->metadataPath(), path + "/metadata.zvzrecord");
    EXPECT_EQ(report->binaryImagePath(), path + "/binary_images.zvzrecord");
    EXPECT_EQ(report->metadataSections().size(), 4u);
    // started_at is in Unix seconds: 1700000000 becomes Date::fromUnix(1700000000).
    EXPECT_EQ(report->dateCreated(), fnd::Date::fromUnix(1700000000));
    EXPECT_EQ(report->orgID(), "org");
    EXPECT_EQ(report->bundleVersion(), "42");
    EXPECT_EQ(report->bundleShortVersionString(), "1.2");
    EXPECT_EQ(report->OSVersion(), "17.4.1");
    EXPECT_EQ(report->OSBuildVersion(), "21E236");
    // The metadata written above has neither field, so both come back empty.
    EXPECT_FALSE(report->customKeys());
    EXPECT_FALSE(report->installID());

    // The metadata is read once: later changes to the file are not seen.
    std::filesystem::remove(path + "/metadata.zvzrecord");
    // The answer comes from the sections cached when the report was made, so deleting the file
    // changes nothing.
    EXPECT_EQ(report->bundleVersion(), "42");

    // Without an identifier the folder is unreadable.
    std::string noId = folder("run2");
    writeMetadata(noId, nullptr);
    EXPECT_FALSE(ZVZInternalReport::reportWithPath(noId));
    // A folder with no metadata file at all also gives no report.
    EXPECT_FALSE(ZVZInternalReport::reportWithPath(folder("run3")));
    // The two-argument form rejects an empty folder or an empty identifier.
    EXPECT_FALSE(ZVZInternalReport::reportWithPath("", "id"));
    EXPECT_FALSE(ZVZInternalReport::reportWithPath(path, ""));
    // The two-argument form does not read metadata; it only stores the path and the identifier.
    auto fresh = ZVZInternalReport::reportWithPath(path, "id");
    ASSERT_TRUE(fresh);
    // Moving the report with setPath changes every derived path; directoryName stays "run1"
    // because only the parent folder changed.
    fresh->setPath(ZVZFileManager().processingPath() + "/run1");
    EXPECT_EQ(fresh->path(), ZVZFileManager().processingPath() + "/run1");
    EXPECT_EQ(fresh->directoryName(), "run1");
}

// Exception, signal and mach_exception files make a folder both an event and a crash. Errors and
// custom exception files make it an event only. Logs, key-value records and binary images make it
// neither.
TEST_F(ZVZInternalReportTest, EventsAndCrashes) {
    struct Case {
        std::vector<std::string> files;
        bool hasEvents, isCrash;
    } cases[] = {
        {{}, false, false},
        {{"errors_b.zvzrecord"}, true, false},
        {{"custom_exception_a.zvzrecord", "log_a.zvzrecord"}, true, false},
        {{"log_a.zvzrecord", "user_incremental_kv.zvzrecord", "binary_images.zvzrecord"}, false, false},
        {{"exception.zvzrecord"}, true, true},
        {{"signal.zvzrecord"}, true, true},
        {{"mach_exception.zvzrecord"}, true, true},
    };
    // The counter gives each case its own folder, so files from one case cannot affect another.
    int n = 0;
    for (const auto& c : cases) {
        std::string path = folder("events" + std::to_string(n++));
        for (const auto& name : c.files) write(path + "/" + name, "{}\n");
        auto report = ZVZInternalReport::reportWithPath(path, "id");
        EXPECT_EQ(report->hasAnyEvents(), c.hasEvents) << path;
        EXPECT_EQ(report->isCrash(), c.isCrash) << path;
        std::vector<std::string> symbolicatable;
        // All three crash file paths are listed in crashFileNames order for every case, whether or
        // not the files exist.
        report->enumerateSymbolicatableFilesInContent(
            [&](const std::string& p) { symbolicatable.push_back(p); });
        EXPECT_EQ(symbolicatable,
                  (std::vector<std::string>{path + "/exception.zvzrecord", path + "/mach_exception.zvzrecord",
                                            path + "/signal.zvzrecord"}));
    }
}

// crashedOnDate reads the time from mach_exception first and falls back to signal. An exception
// file alone counts as a crash but has no date.
TEST_F(ZVZInternalReportTest, CrashedOnDatePrefersTheMachException) {
    std::string onlyException = folder("crash1");
    write(onlyException + "/exception.zvzrecord", "{\"exception\":{\"type\":\"c++\",\"time\":100}}\n");
    // isCrash is true here, but neither mach_exception nor signal exists, so there is no date.
    EXPECT_FALSE(ZVZInternalReport::reportWithPath(onlyException, "id")->crashedOnDate());

    std::string both = folder("crash2");
    write(both + "/signal.zvzrecord", "{\"signal\":{\"errno\":0,\"time\":200}}\n{\"threads\":[]}\n");
    write(both + "/mach_exception.zvzrecord", "{\"mach_exception\":{\"exception\":1,\"time\":300}}\n");
    // Both files have a time; the mach exception's 300 wins over the signal's 200.
    EXPECT_EQ(ZVZInternalReport::reportWithPath(both, "id")->crashedOnDate(), fnd::Date::fromUnix(300));

    std::string signalOnly = folder("crash3");
    write(signalOnly + "/signal.zvzrecord", "{\"signal\":{\"errno\":0,\"time\":200}}\n");
    // The record is cut off and has no readable time, so the date falls back to the signal's 200.
    write(signalOnly + "/mach_exception.zvzrecord", "{\"mach_exception\":{\"exc");  // cut: no time
    auto report = ZVZInternalReport::reportWithPath(signalOnly, "id");
    EXPECT_EQ(report->crashedOnDate(), fnd::Date::fromUnix(200));
    // The section name is looked up in the named file's first line; the signal file has no
    // "mach_exception" key, so there is no time.
    EXPECT_EQ(report->timeFromCrashContentFile("signal.zvzrecord", "mach_exception"), std::nullopt);
    // No metadata file was written, so there is no creation date.
    EXPECT_FALSE(report->dateCreated());  // no metadata
}

}  // namespace
