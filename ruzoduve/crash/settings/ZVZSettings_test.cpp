/*
 * Tests drive ZVZSettings through its on-disk cache. Each test writes a settings document and a
 * cache key into the paths the file manager gives, then calls reloadFromCacheWithVodadeAppID or
 * cacheSettingsWithVodadeAppID with an explicit current time. It then checks the served values,
 * expiry, logged lines and which files remain. The fixture builds a fresh file manager, identifier
 * model and settings object for each test inside a scoped app and debug log. Table-driven tests
 * build a new settings object per case, so nothing from an earlier load carries into the next one.
 */
#include "ruzoduve/crash/settings/ZVZSettings.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/settings/SettingsTestSupport.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"

namespace {

// The App ID every load uses; BrokenCachesAreDeleted stores a different one in a key to force
// invalidation, and repeats this one literally in its other keys.
constexpr const char* kZVZSettingsTestAppID = "1:1234:ios:abcd";

class ZVZSettingsTest : public ::testing::Test {
  protected:
    // If the identifier model fails to build, the ASSERT ends SetUp with a fatal failure, so gtest
    // skips the test body and settings_ is never built over a null model.
    void SetUp() override {
        debug_ = std::make_unique<zvz_settings_test::ScopedDebugLog>();
        app_ = std::make_unique<zvz_settings_test::ScopedApp>("settings");
        files_ = std::make_shared<ZVZFileManager>();
        model_ = ZVZApplicationIdentifierModel::init();
        ASSERT_TRUE(model_);
        settings_ = ZVZSettings::initWithFileManager(files_, model_);
    }
    // The settings object goes first and the file queue is drained next, so any delete or write it
    // queued has finished before the scoped app and debug log are torn down.
    void TearDown() override {
        settings_.reset();
        drain();
        app_.reset();
        debug_.reset();
    }
    // Waits until the settings file queue has done what was queued on it.
    static void drain() {
        // An empty synchronous block works as a barrier: the queue runs blocks in order, so this
        // returns only after every block queued earlier has run.
        ZVZSettings::fileQueue().sync([] {});
    }
    void writeSettings(const std::string& document) {
        zvz_settings_test::writeFile(files_->settingsFilePath(), document);
    }
    // Build and version default to the model's own values, so the key matches the running app
    // unless a test overrides one to force expiry; created_at is the time the cache age is
    // measured from.
    void writeCacheKey(double createdAt, const std::string& appID = kZVZSettingsTestAppID,
                       std::optional<std::string> build = std::nullopt,
                       std::optional<std::string> version = std::nullopt) {
        fnd::Dictionary key{{"created_at", fnd::Value(createdAt)},
                            {"vodade_app_id", fnd::Value(appID)},
                            {"build_instance_id", fnd::Value(build.value_or(model_->buildInstanceID()))},
                            {"app_version", fnd::Value(version.value_or(model_->synthesizedVersion()))}};
        zvz_settings_test::writeFile(files_->settingsCacheKeyPath(), *fnd::json::serialize(fnd::Value(key)));
    }
    bool exists(const std::string& path) { return std::filesystem::exists(path); }

    std::unique_ptr<zvz_settings_test::ScopedDebugLog> debug_;
    std::unique_ptr<zvz_settings_test::ScopedApp> app_;
    std::shared_ptr<ZVZFileManager> files_;
    std::shared_ptr<ZVZApplicationIdentifierModel> model_;
    std::shared_ptr<ZVZSettings> settings_;
};

// With neither file present the load finds no cache key, serves the built-in defaults (3600 s
// duration, 64000-byte buffers, 8 exceptions, 64 keys), reports the cache expired and has no
// dictionary.
TEST_F(ZVZSettingsTest, WithoutFilesEveryValueIsItsDefaultAndTheCacheIsExpired) {
    fnd::LogCapture capture;
    settings_->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1000);
    EXPECT_EQ(settings_->cacheDurationSeconds(), 3600u);
    EXPECT_TRUE(settings_->collectReportsEnabled());
    EXPECT_TRUE(settings_->errorReportingEnabled());
    EXPECT_TRUE(settings_->customExceptionsEnabled());
    EXPECT_EQ(settings_->logBufferSize(), 64000u);
    EXPECT_EQ(settings_->errorLogBufferSize(), 64000u);
    EXPECT_EQ(settings_->maxCustomExceptions(), 8u);
    EXPECT_EQ(settings_->maxCustomKeys(), 64u);
    EXPECT_TRUE(settings_->isCacheExpired());
    EXPECT_FALSE(settings_->settingsDictionary());
}

// A key created at 1000 and read at 1000 is fresh; turning off one feature changes only that
// value.
TEST_F(ZVZSettingsTest, OneFeatureOffLeavesEveryOtherValueAtItsDefault) {
    writeSettings(R"({"features": {"collect_reports": false}})");
    writeCacheKey(1000);
    settings_->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1000);
    EXPECT_FALSE(settings_->isCacheExpired());
    EXPECT_FALSE(settings_->collectReportsEnabled());
    EXPECT_TRUE(settings_->errorReportingEnabled());
    EXPECT_EQ(settings_->cacheDurationSeconds(), 3600u);
    EXPECT_EQ(settings_->logBufferSize(), 64000u);
    EXPECT_EQ(settings_->maxCustomExceptions(), 8u);
    EXPECT_EQ(settings_->maxCustomKeys(), 64u);
}

// Traced values: 1000.9 is served as 1000 and also sets the error log size;
// collect_logged_exceptions 0 reads as false and turns off both error reporting and custom
// exceptions. The string "12" falls back to 8, and an "app" object makes appSettings present while
// legacySettings stays absent.
TEST_F(ZVZSettingsTest, DocumentValuesAreServedAndOddlyTypedOnesReadAsAbsent) {
    writeSettings(R"({"cache_duration": 60, "features": {"collect_logged_exceptions": 0},
                      "session": {"log_buffer_size": 1000.9, "max_custom_exception_events": "12",
                                  "max_custom_key_value_pairs": 3}, "app": {"x": 1}})");
    writeCacheKey(1000);
    settings_->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1000);
    EXPECT_EQ(settings_->cacheDurationSeconds(), 60u);
    EXPECT_FALSE(settings_->errorReportingEnabled());
    EXPECT_FALSE(settings_->customExceptionsEnabled());
    EXPECT_EQ(settings_->logBufferSize(), 1000u);
    EXPECT_EQ(settings_->errorLogBufferSize(), 1000u);
    EXPECT_EQ(settings_->maxCustomExceptions(), 8u);  // a string is no number
    EXPECT_EQ(settings_->maxCustomKeys(), 3u);
    ASSERT_TRUE(settings_->appSettings());
    EXPECT_FALSE(settings_->legacySettings());
}

// created_at + cache_duration equal to now is fresh; one second later it has expired. The
// fraction of created_at is dropped before the comparison.
TEST_F(ZVZSettingsTest, TimeToLiveBoundaries) {
    struct Case {
        double createdAt, now;
        bool expired;
    } cases[] = {{1000, 1060, false}, {1000, 1061, true}, {1000.9, 1060.5, true}, {1000.9, 1060, false}};
    writeSettings(R"({"cache_duration": 60})");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.createdAt << " at " << c.now);
        // Built per case so the next reload does not inherit the previous case's loaded state.
        auto settings = ZVZSettings::initWithFileManager(files_, model_);
        writeCacheKey(c.createdAt);
        fnd::LogCapture capture;
        settings->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, c.now);
        EXPECT_EQ(settings->isCacheExpired(), c.expired);
        EXPECT_EQ(settings->cacheDurationSeconds(), 60u);  // an expired cache still serves its values
        // The TTL line is logged exactly in the cases that expire.
        EXPECT_EQ(zvz_settings_test::logged(capture, "[Zerozidevez:Settings] Settings TTL expired"),
                  c.expired);
    }
}

// A number outside its range is no setting: a document cached with one (before downloads
// were checked) serves the default, so "cache_duration": -1 cannot keep it for 136 years.
TEST_F(ZVZSettingsTest, NumbersOutsideTheirRangesReadAsTheirDefaults) {
    // Rows expect all four defaults when a value is negative, above its bound or not a number. The
    // bounds themselves are served: 31622400 (366 × 86400), 1048576 (1 << 20), 256 and 1024. A
    // fraction is dropped, so 7200.9 gives 7200 and 0.7 gives 0, and a stored 0 is served as 0.
    struct Case {
        const char* document;
        uint32_t duration, logSize, exceptions, keys;
    } cases[] = {
        {R"({"cache_duration": -1})", 3600, 64000, 8, 64},
        {R"({"cache_duration": -31536000})", 3600, 64000, 8, 64},
        {R"({"cache_duration": 1e308})", 3600, 64000, 8, 64},
        {R"({"cache_duration": 9223372036854775807})", 3600, 64000, 8, 64},
        {R"({"cache_duration": 31622401})", 3600, 64000, 8, 64},
        {R"({"cache_duration": -0.5})", 3600, 64000, 8, 64},
        {R"({"cache_duration": "60"})", 3600, 64000, 8, 64},
        {R"({"cache_duration": 31622400})", 31622400, 64000, 8, 64},
        {R"({"cache_duration": 7200.9})", 7200, 64000, 8, 64},
        {R"({"session": {"log_buffer_size": -5, "max_custom_exception_events": -5,
                         "max_custom_key_value_pairs": -5}})",
         3600, 64000, 8, 64},
        {R"({"session": {"log_buffer_size": 1048577, "max_custom_exception_events": 257,
                         "max_custom_key_value_pairs": 1025}})",
         3600, 64000, 8, 64},
        {R"({"session": {"log_buffer_size": 1048576, "max_custom_exception_events": 256,
                         "max_custom_key_value_pairs": 1024}})",
         3600, 1048576, 256, 1024},
        {R"({"session": {"log_buffer_size": 0, "max_custom_exception_events": 0.7,
                         "max_custom_key_value_pairs": 0}})",
         3600, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        writeSettings(c.document);
        // Rewritten with created_at 1000 and read at 1000, so the cache is fresh and every value
        // comes from the document.
        writeCacheKey(1000);
        auto settings = ZVZSettings::initWithFileManager(files_, model_);
        settings->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1000);
        EXPECT_EQ(settings->cacheDurationSeconds(), c.duration);
        EXPECT_EQ(settings->logBufferSize(), c.logSize);
        EXPECT_EQ(settings->maxCustomExceptions(), c.exceptions);
        EXPECT_EQ(settings->maxCustomKeys(), c.keys);
    }
}

// What a hostile answer stored before downloads were checked: reporting off "for good". A
// launch an hour and a second later finds the cache expired and asks again.
TEST_F(ZVZSettingsTest, AStoredDocumentCannotPinItself) {
    // Each rejected duration falls back to 3600, so a key created at 1000 is still fresh at 4600
    // and serves reporting off, and has expired at 4601.
    for (const char* duration : {"-1", "1e308", "-31536000"}) {
        SCOPED_TRACE(duration);
        writeSettings(std::string(R"({"cache_duration": )") + duration +
                      R"(, "features": {"collect_reports": false}})");
        writeCacheKey(1000);
        auto settings = ZVZSettings::initWithFileManager(files_, model_);
        settings->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1000 + 3600);
        EXPECT_FALSE(settings->isCacheExpired());
        EXPECT_FALSE(settings->collectReportsEnabled());
        auto later = ZVZSettings::initWithFileManager(files_, model_);
        later->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1000 + 3601);
        EXPECT_TRUE(later->isCacheExpired());
    }
}

// A cache key written by a clock set years ahead has no age to trust.
TEST_F(ZVZSettingsTest, ACacheKeyFromTheFutureIsExpired) {
    // created_at 2000 read at 1999.5 gives a negative age, which counts as expired even though the
    // 60-second duration would keep it; the stored values are still served.
    writeSettings(R"({"cache_duration": 60})");
    writeCacheKey(2000);
    fnd::LogCapture capture;
    settings_->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1999.5);
    EXPECT_TRUE(settings_->isCacheExpired());
    EXPECT_TRUE(zvz_settings_test::logged(capture, "[Zerozidevez:Settings] Settings TTL expired"));
    EXPECT_EQ(settings_->cacheDurationSeconds(), 60u);
}

// Which downloaded documents may replace the cache.
TEST_F(ZVZSettingsTest, OnlyDocumentsWithinTheRangesAreAcceptable) {
    // The root must be a JSON object, and keys outside the checked ones, including everything
    // under "app", are not range-checked. Features must be true, false or integer 0 or 1 (0.0, 2
    // and strings fail). Fractions pass within range (7200.5) and fail above it (31622401.5).
    struct Case {
        const char* document;
        bool acceptable;
    } cases[] = {
        {"{}", true},
        {R"({"settings_version": 3, "cache_duration": 31536000, "features": {"collect_reports": false}})",
         true},
        {R"({"cache_duration": 31622400})", true},
        {R"({"cache_duration": 0})", true},
        {R"({"cache_duration": 7200.5})", true},
        {R"({"features": {"collect_reports": 0, "collect_logged_exceptions": 1}})", true},
        {R"({"session": {"log_buffer_size": 1048576, "max_custom_exception_events": 256,
                         "max_custom_key_value_pairs": 1024}})",
         true},
        {R"({"unknown": -1, "app": {"x": -1}})", true},
        // negative
        {R"({"cache_duration": -1, "features": {"collect_reports": false}})", false},
        {R"({"cache_duration": -31536000})", false},
        {R"({"cache_duration": -0.5})", false},
        {R"({"session": {"log_buffer_size": -5}})", false},
        {R"({"session": {"max_custom_exception_events": -1}})", false},
        {R"({"session": {"max_custom_key_value_pairs": -1}})", false},
        {R"({"settings_version": -1})", false},
        // huge
        {R"({"cache_duration": 1e308})", false},
        {R"({"cache_duration": 31622401})", false},
        {R"({"cache_duration": 18446744073709551615})", false},
        {R"({"settings_version": 9223372036854775808})", false},
        {R"({"session": {"log_buffer_size": 1e308}})", false},
        {R"({"session": {"max_custom_exception_events": 4294967295}})", false},
        {R"({"session": {"max_custom_key_value_pairs": 1025}})", false},
        // fractional beyond the bound
        {R"({"cache_duration": 31622401.5})", false},
        // not numbers
        {R"({"cache_duration": "60"})", false},
        {R"({"cache_duration": true})", false},
        {R"({"cache_duration": null})", false},
        {R"({"session": {"log_buffer_size": [1]}})", false},
        {R"({"features": {"collect_reports": 2}})", false},
        {R"({"features": {"collect_reports": "false"}})", false},
        {R"({"features": {"collect_reports": 0.0}})", false},
        {R"({"session": 5})", false},
        {"[]", false},
        {"nope", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        // A static check on the raw text, so the fixture's files and settings play no part.
        EXPECT_EQ(ZVZSettings::isAcceptableDocument(c.document), c.acceptable);
    }
}

// Caching stamps created_at with the current time. At 5000.25 the stamp truncates to 5000 and 5000
// + 0 lies before now, so the cache expires; at exactly 5000 it does not. Values such as
// maxCustomKeys 5 are served either way.
TEST_F(ZVZSettingsTest, DurationZeroExpiresAtOnceUnlessNowIsAWholeSecond) {
    writeSettings(R"({"cache_duration": 0, "session": {"max_custom_key_value_pairs": 5}})");
    zvz_settings_test::writeFile(files_->settingsCacheKeyPath(), "{}");
    settings_->cacheSettingsWithVodadeAppID(kZVZSettingsTestAppID, 5000.25);
    EXPECT_TRUE(settings_->isCacheExpired());
    EXPECT_EQ(settings_->maxCustomKeys(), 5u);
    settings_->cacheSettingsWithVodadeAppID(kZVZSettingsTestAppID, 5000);
    EXPECT_FALSE(settings_->isCacheExpired());
}

// Caching writes a key carrying the running app's synthesized version "2.1 (40)"; a later load
// under a changed version must expire it but keep serving the stored values.
TEST_F(ZVZSettingsTest, ANewAppVersionExpiresTheCacheButItsValuesAreStillServed) {
    writeSettings(R"({"session": {"max_custom_key_value_pairs": 7}})");
    settings_->cacheSettingsWithVodadeAppID(kZVZSettingsTestAppID, 1000);
    EXPECT_FALSE(settings_->isCacheExpired());
    auto key = settings_->loadCacheKey();
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)["app_version"].string(), "2.1 (40)");

    // Changes the app's versions, so the synthesized version no longer equals the app_version
    // stored in the key.
    app_->setVersions("41", "2.1");
    auto later = ZVZSettings::initWithFileManager(files_, model_);
    fnd::LogCapture capture;
    later->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1001);
    EXPECT_TRUE(later->isCacheExpired());
    EXPECT_EQ(later->maxCustomKeys(), 7u);
    EXPECT_TRUE(zvz_settings_test::logged(capture, "Settings expired because app version changed"));
    // Only the version line appears, since the build instance ID in the key still matches the
    // model.
    EXPECT_FALSE(zvz_settings_test::logged(capture, "Settings expired because build instance changed"));
}

TEST_F(ZVZSettingsTest, AnotherBuildInstanceExpiresTheCache) {
    writeSettings("{}");
    // Forty zeros stand in the key's build_instance_id place, which differs from the model's own
    // ID and so expires the cache.
    writeCacheKey(1000, kZVZSettingsTestAppID, std::string(40, '0'));
    fnd::LogCapture capture;
    settings_->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1000);
    EXPECT_TRUE(settings_->isCacheExpired());
    EXPECT_TRUE(zvz_settings_test::logged(capture, "Settings expired because build instance changed"));
}

// Each broken cache empties it: both files go and the defaults are served.
TEST_F(ZVZSettingsTest, BrokenCachesAreDeleted) {
    // Rows cover a key for another App ID, no key file, a key that is not a JSON object, and a
    // document that is not JSON or not an object. Each must log its line, serve defaults and
    // remove both files.
    struct Case {
        const char* name;
        const char* document;
        std::optional<std::string> cacheKey;  // nullopt: no file
        const char* line;
    } cases[] = {
        {"another app ID", R"({"cache_duration": 9})",
         R"({"vodade_app_id": "1:999:ios:ffff", "created_at": 1000})",
         "Invalidating settings cache because Vodade App ID changed"},
        {"missing cache key", R"({"cache_duration": 9})", std::nullopt, "Could not load settings cache key"},
        {"cache key fragment", R"({"cache_duration": 9})", "42", "Could not load settings cache key"},
        {"document not JSON", "{nope", R"({"vodade_app_id": "1:1234:ios:abcd"})",
         "Could not load settings file data with error"},
        {"document not an object", "[1, 2]", R"({"vodade_app_id": "1:1234:ios:abcd"})",
         "Could not load settings file data with error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSettings(c.document);
        // The previous case's files may remain, so the key is always removed first; the nullopt
        // case then really has no key file.
        std::filesystem::remove(files_->settingsCacheKeyPath());
        if (c.cacheKey) zvz_settings_test::writeFile(files_->settingsCacheKeyPath(), *c.cacheKey);
        auto settings = ZVZSettings::initWithFileManager(files_, model_);
        fnd::LogCapture capture;
        settings->reloadFromCacheWithVodadeAppID(kZVZSettingsTestAppID, 1000);
        // The files are removed on the settings file queue, so the checks below wait for it first.
        drain();
        EXPECT_TRUE(zvz_settings_test::logged(capture, c.line));
        EXPECT_TRUE(settings->isCacheExpired());
        EXPECT_EQ(settings->cacheDurationSeconds(), 3600u);
        EXPECT_FALSE(exists(files_->settingsFilePath()));
        EXPECT_FALSE(exists(files_->settingsCacheKeyPath()));
    }
}

// The stored created_at keeps its fraction (123456.75) and the key records the App ID, the model's
// build instance ID and the synthesized version; the cache it just wrote is loaded and fresh.
TEST_F(ZVZSettingsTest, CachingWritesTheKeyAndLeavesTheFreshCacheLoaded) {
    writeSettings(R"({"features": {"collect_reports": false}})");
    settings_->cacheSettingsWithVodadeAppID(kZVZSettingsTestAppID, 123456.75);
    auto key = settings_->loadCacheKey();
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)["created_at"].doubleValue(), 123456.75);
    EXPECT_EQ((*key)["vodade_app_id"].string(), kZVZSettingsTestAppID);
    EXPECT_EQ((*key)["build_instance_id"].string(), model_->buildInstanceID());
    EXPECT_EQ((*key)["app_version"].string(), "2.1 (40)");
    EXPECT_FALSE(settings_->isCacheExpired());
    EXPECT_FALSE(settings_->collectReportsEnabled());
}

// A delete queued before a download moves its file in must not remove that file: both run
// in order on the settings file queue.
TEST_F(ZVZSettingsTest, ADeleteRacingADownloadKeepsTheNewFile) {
    writeSettings(R"({"old": true})");
    std::string fresh = R"({"session": {"max_custom_key_value_pairs": 11}})";
    dispatch::Semaphore hold;
    // This block blocks on the semaphore, so the delete queued next cannot run until
    // hold.signal().
    ZVZSettings::fileQueue().async([hold] { hold.wait(); });  // the queue is busy for a moment
    settings_->deleteCachedSettings();                        // queued behind it
    // The thread starts only after deleteCachedSettings returned, so its rename is queued behind
    // the delete and runs after it, leaving the fresh file in place.
    std::thread download([&] {
        // What the download does with its file: renamed over settings.json on the queue.
        std::string downloaded = (app_->dir() / "download.tmp").string();
        zvz_settings_test::writeFile(downloaded, fresh);
        ZVZSettings::fileQueue().sync(
            [&] { std::filesystem::rename(downloaded, files_->settingsFilePath()); });
    });
    hold.signal();
    download.join();
    drain();
    EXPECT_EQ(zvz_test::readFile(files_->settingsFilePath()), fresh);
    // Caching reads the renamed document, so 11 proves the fresh file is the one kept.
    settings_->cacheSettingsWithVodadeAppID(kZVZSettingsTestAppID, 1000);
    EXPECT_EQ(settings_->maxCustomKeys(), 11u);
}

}  // namespace
