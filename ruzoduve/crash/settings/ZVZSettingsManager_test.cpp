/*
 * Exercises ZVZSettingsManager and ZVZDownloadAndSaveSettingsOperation against a local HTTPS
 * settings service, created once per suite, whose host SetUp puts in LARKSPAN_CRASH_SETTINGS_HOST
 * so that settingsURL() points at it. A test either runs a whole manager download through
 * download(), which waits until the manager's client session is invalidated, or runs one operation
 * on a client of its own with a recording delegate through startOperation() or runOperation().
 * Time runs on a dispatch::VirtualClock, so back-offs and timeouts are checked without real
 * waiting. SetUp resets the process-wide once-per-download flag and the trust anchors before every
 * test. TearDown drains the clock and the settings file queue before the objects those tasks use
 * are released.
 */
#include "ruzoduve/crash/settings/ZVZSettingsManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "platform/dispatch/VirtualClock.h"
#include "platform/net/testing/AnswerWait.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"
#include "platform/net/ServerTrust.h"
#include "ruzoduve/crash/RUZZVZStoredDefaults.h"
#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/ZVZInstallIdentifierModel.h"
#include "ruzoduve/crash/network/ZVZNetworkResponseHandler.h"
#include "ruzoduve/crash/network/ZVZRIRNetworkClient.h"
#include "ruzoduve/crash/settings/SettingsTestSupport.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"
#include "ruzoduve/crash/settings/ZVZSettings.h"
#include "tools/crash-settings-service/CrashSettingsService.h"
#include "tools/standin/Bombs.h"
#include "tools/standin/StandinServer.h"

namespace {

using ZVZSettingsManagerTestScripted = standin::CrashSettingsService::Scripted;
// Used as the path segment, the X-Zerozidevez-Vodade-App-Id header and the cache key's
// vodade_app_id; the expected path shows its colons unescaped.
constexpr const char* kZVZSettingsManagerTestAppID = "1:1234:ios:abcd";
// The success test serves this verbatim: its 7200 s duration keeps the fresh cache unexpired, and
// its 12 is read back through maxCustomKeys().
constexpr const char* kZVZSettingsManagerTestDocument =
    R"({"cache_duration":7200,"session":{"max_custom_key_value_pairs":12}})";

// Builds one scripted answer for the settings service; a type or body left as nullopt stays unset,
// and drop=true makes the answer a dropped connection, which the table test expects to be retried.
ZVZSettingsManagerTestScripted ZVZSettingsManagerTestAnswer(int status,
                                                            std::optional<std::string> type = std::nullopt,
                                                            std::optional<std::string> body = std::nullopt,
                                                            bool drop = false) {
    ZVZSettingsManagerTestScripted out;
    out.status = status;
    out.contentType = std::move(type);
    out.body = std::move(body);
    out.drop = drop;
    return out;
}

// The installation ID the requests carry, without an installations client.
class ZVZSettingsManagerTestIDSource : public ZVZInstallationIDSource {
  public:
    // Completes on the given queue rather than inline, with a fixed ID and no error; the header
    // test compares against installID_->installID() rather than the literal.
    void installationID(const dispatch::Queue& queue, Completion completion) override {
        queue.async([completion] { completion(std::string("zid-1"), std::nullopt); });
    }
};

// Records the outcome of a download operation.
class ZVZSettingsManagerTestDelegate : public ZVZDownloadAndSaveSettingsOperationDelegate {
  public:
    // Keeps only the last error, so calls is what proves the delegate was told exactly once, even
    // after retries; it is atomic because the callback may run off the test thread.
    void operationDidDownloadAndSaveSettings(ZVZDownloadAndSaveSettingsOperation&,
                                             const std::optional<fnd::Error>& e) override {
        error = e;
        calls.fetch_add(1);
    }
    std::atomic<int> calls{0};
    std::optional<fnd::Error> error;
};

class ZVZSettingsManagerTest : public ::testing::Test {
  protected:
    // Both servers live for the whole suite; each test clears recorded requests and the served
    // path instead of restarting them.
    static void SetUpTestSuite() {
        service_ = new standin::CrashSettingsService();
        untrusted_ = new standin::Server();
    }
    static void TearDownTestSuite() {
        delete service_;
        service_ = nullptr;
        delete untrusted_;
        untrusted_ = nullptr;
    }
    void SetUp() override {
        // A port of 0 means the service is not listening, and every later request would fail for
        // that reason alone.
        ASSERT_GT(service_->port(), 0);
        app_ = std::make_unique<zvz_settings_test::ScopedApp>("download");
        debug_ = std::make_unique<zvz_settings_test::ScopedDebugLog>();
        // Only the service's CA is trusted, so the second server's self-signed certificate is
        // rejected unless a test adds its CA.
        net::ServerTrust::removeAllAnchorCertificates();
        net::ServerTrust::addAnchorCertificates(service_->certificates().ca.certificatePem);
        // Must be set before any manager is built, since settingsURL() reads the host from the
        // environment; TearDown unsets it.
        setenv(kZVZSettingsHostEnvironmentKey, service_->host().c_str(), 1);
        service_->clearRequests();
        service_->setSettingsPath("");
        // Without this, every test after the first would hit the once-per-process rule and send
        // nothing.
        ZVZSettingsManager::resetDownloadOnceForTesting();
        defaults_ = std::make_unique<RUZZVZStoredDefaults>();
        files_ = std::make_shared<ZVZFileManager>();
        model_ = ZVZApplicationIdentifierModel::init();
        ASSERT_TRUE(model_);
        // The model keeps a raw pointer to defaults_; defaults_ is declared before installID_, so
        // it is destroyed after it.
        installID_ = ZVZInstallIdentifierModel::initWithInstallationIDSource(
            std::make_shared<ZVZSettingsManagerTestIDSource>(), defaults_.get());
        settings_ = ZVZSettings::initWithFileManager(files_, model_);
        token_ = ZVZDataCollectionToken::validToken();
    }
    void TearDown() override {
        // Pending callbacks run first, while settings_ and the app scope still exist, and the
        // file-queue sync waits out queued writes before settings_ is released.
        settle();
        ZVZSettings::fileQueue().sync([] {});
        unsetenv(kZVZSettingsHostEnvironmentKey);
        net::ServerTrust::removeAllAnchorCertificates();
        settings_.reset();
        debug_.reset();
        app_.reset();
    }
    // Until `done`, moving virtual time only between the session's answers.
    bool waitFor(const std::function<bool()>& done, const std::shared_ptr<net::Session>& session) {
        return net_test::waitBetweenAnswers(clock_, session, done);
    }
    void settle() {
        // The predicate never holds, so the clock runs to the 0.05 s limit, letting already-queued
        // work fire.
        clock_.runUntil([] { return false; }, 0.05);
    }

    std::shared_ptr<ZVZSettingsManager> makeManager() {
        return ZVZSettingsManager::initWithAppIDModel(model_, installID_, settings_, files_,
                                                      std::string(kZVZSettingsManagerTestAppID));
    }
    // Runs one manager download and waits until its client is invalidated.
    std::shared_ptr<ZVZSettingsManager> download() {
        auto manager = makeManager();
        manager->beginSettingsWithVodadeAppId(kZVZSettingsManagerTestAppID, token_);
        // Read before waiting, because the manager invalidates this session when it finishes,
        // whether the download succeeded or failed.
        auto session = manager->networkClient()->session();
        EXPECT_TRUE(waitFor([&] { return session->isInvalidated(); }, session));
        // Lets the completion's cache writes and logging run before the test inspects disk or log.
        settle();
        return manager;
    }
    // One operation on a client of its own, reporting to a recording delegate.
    struct Run {
        std::shared_ptr<ZVZSettingsManagerTestDelegate> delegate =
            std::make_shared<ZVZSettingsManagerTestDelegate>();
        // A client of its own, apart from any manager, so the loops can run many operations in one
        // test without meeting the once-per-process rule.
        std::shared_ptr<ZVZRIRNetworkClient> client = ZVZRIRNetworkClient::init();
        std::shared_ptr<ZVZDownloadAndSaveSettingsOperation> operation;
    };
    std::unique_ptr<Run> startOperation(const std::string& url) {
        auto run = std::make_unique<Run>();
        // Arguments: app ID, delegate, URL, settings directory, settings file, installation ID
        // model, client and token; the dereferenced parse means the URL must be well-formed.
        run->operation = ZVZDownloadAndSaveSettingsOperation::initWithVodadeAppID(
            std::string(kZVZSettingsManagerTestAppID), run->delegate, *fnd::URL::parse(url),
            files_->settingsDirectoryPath(), files_->settingsFilePath(), installID_, run->client, token_);
        run->operation->startWithToken(token_);
        return run;
    }
    std::unique_ptr<Run> runOperation() {
        // The manager only builds the URL from the environment host and is then dropped; it starts
        // no download.
        auto run = startOperation(makeManager()->settingsURL()->absoluteString());
        EXPECT_TRUE(waitFor([&] { return run->operation->isFinished(); }, run->client->session()));
        return run;
    }
    // A known old cache whose bytes expectOldCache() compares exactly, so any write or delete by a
    // failed download shows up.
    void writeOldCache() {
        zvz_settings_test::writeFile(files_->settingsFilePath(), R"({"old":1})");
        zvz_settings_test::writeFile(files_->settingsCacheKeyPath(), R"({"created_at":1})");
    }
    void expectOldCache() {
        EXPECT_EQ(zvz_test::readFile(files_->settingsFilePath()), R"({"old":1})");
        EXPECT_EQ(zvz_test::readFile(files_->settingsCacheKeyPath()), R"({"created_at":1})");
    }

    static standin::CrashSettingsService* service_;
    // Without its CA among the anchors, any HTTPS request to it fails certificate checks.
    static standin::Server* untrusted_;  // shows a self-signed certificate
    dispatch::VirtualClock clock_;
    std::unique_ptr<zvz_settings_test::ScopedApp> app_;
    std::unique_ptr<zvz_settings_test::ScopedDebugLog> debug_;
    std::unique_ptr<RUZZVZStoredDefaults> defaults_;
    std::shared_ptr<ZVZFileManager> files_;
    std::shared_ptr<ZVZApplicationIdentifierModel> model_;
    std::shared_ptr<ZVZInstallIdentifierModel> installID_;
    std::shared_ptr<ZVZSettings> settings_;
    std::shared_ptr<ZVZDataCollectionToken> token_;
};

standin::CrashSettingsService* ZVZSettingsManagerTest::service_ = nullptr;
standin::Server* ZVZSettingsManagerTest::untrusted_ = nullptr;

TEST_F(ZVZSettingsManagerTest, RequestPathQueryAndHeaders) {
    auto manager = download();
    // One request proves the manager's download sent no retry on success.
    auto requests = service_->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/cfg/v2/platforms/ios/zav/1:1234:ios:abcd/settings");
    // 40 and 2.1 are the versions the scoped app reports by default; source=1 without a receipt,
    // while the next test adds one and expects 4.
    EXPECT_EQ(r.query,
              "build_version=40&display_version=2.1&instance=" + model_->buildInstanceID() + "&source=1");
    // The network defaults first, then the download's own, each in the order it was set.
    std::vector<std::string> expected = {"User-Agent",
                                         "Accept-Charset",
                                         "Accept-Language",
                                         "Content-Language",
                                         "X-Zerozidevez-Developer-Token",
                                         "X-Zerozidevez-API-Client-Id",
                                         "X-Zerozidevez-API-Client-Display-Version",
                                         "X-Zerozidevez-Vodade-App-Id",
                                         "Accept",
                                         "X-Zerozidevez-Installation-ID",
                                         "X-Zerozidevez-Device-Model",
                                         "X-Zerozidevez-OS-Build-Version",
                                         "X-Zerozidevez-OS-Display-Version",
                                         "X-Zerozidevez-API-Client-Version"};
    std::vector<std::string> seen;
    // Keeps the known names in the order received, dropping any others, so the comparison is about
    // order alone.
    for (const auto& [name, value] : r.headers)
        if (std::find(expected.begin(), expected.end(), name) != expected.end()) seen.push_back(name);
    // The OS build header may be absent; it is removed from the expected list then, so the order
    // check still holds.
    if (!r.hasHeader("X-Zerozidevez-OS-Build-Version"))
        expected.erase(std::find(expected.begin(), expected.end(), "X-Zerozidevez-OS-Build-Version"));
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(r.header("User-Agent"), "com.vodade.ruzoduve.zerozidevez.ios/8.1.0");
    EXPECT_EQ(r.header("Accept-Charset"), "utf-8");
    EXPECT_EQ(r.header("X-Zerozidevez-Developer-Token"), "3f9a0c6e1d27b5840e6fa2c9d1b7348e05c6a9f2");
    EXPECT_EQ(r.header("X-Zerozidevez-Vodade-App-Id"), kZVZSettingsManagerTestAppID);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("X-Zerozidevez-Installation-ID"), installID_->installID());
    EXPECT_EQ(r.header("X-Zerozidevez-API-Client-Version"), "8.1.0");
}

TEST_F(ZVZSettingsManagerTest, AnAppStoreInstallSendsSourceFourAndValuesAreEscaped) {
    // The space, &, = and + must come out as %20, %26, %3D and %2B, so the display version cannot
    // split the query into extra parameters.
    app_->setVersions("40", "2.1 beta&x=1+2");
    app_->addReceipt();
    download();
    auto requests = service_->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].query, "build_version=40&display_version=2.1%20beta%26x%3D1%2B2&instance=" +
                                     model_->buildInstanceID() + "&source=4");
}

TEST_F(ZVZSettingsManagerTest, ANullHeaderIsLeftOut) {
    // Built with no installation model, delegate or client just to inspect its request; it is
    // never started.
    auto operation = ZVZDownloadAndSaveSettingsOperation::initWithVodadeAppID(
        std::string(kZVZSettingsManagerTestAppID), {}, *fnd::URL::parse("https://127.0.0.1/x"), "d", "f",
        nullptr, {}, token_);
    auto request =
        operation->mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(*fnd::URL::parse("https://h/"));
    // Without an installation ID model the header is left out entirely rather than sent empty.
    EXPECT_FALSE(request.headers.contains("X-Zerozidevez-Installation-ID"));
    EXPECT_TRUE(request.headers.contains("X-Zerozidevez-API-Client-Version"));
    EXPECT_EQ(request.timeoutInterval, 10.0);
    EXPECT_EQ(request.cachePolicy, net::CachePolicy::ReloadIgnoringLocalCacheData);
    // Without an app ID no operation is created at all.
    EXPECT_FALSE(ZVZDownloadAndSaveSettingsOperation::initWithVodadeAppID(
        std::nullopt, {}, *fnd::URL::parse("https://h/"), "d", "f", nullptr, {}, token_));
}

TEST_F(ZVZSettingsManagerTest, SuccessStoresTheDocumentAndCachesItWithTheCompletionTime) {
    std::string path = (app_->dir() / "served.json").string();
    zvz_settings_test::writeFile(path, kZVZSettingsManagerTestDocument);
    // The service answers with this file's bytes; the old cache is written first so the test
    // proves it was replaced.
    service_->setSettingsPath(path);
    writeOldCache();
    // Moves the virtual clock off its start, so created_at must match the clock's date at
    // completion rather than any fixed value.
    clock_.advance(42);
    fnd::LogCapture capture;
    download();
    EXPECT_EQ(zvz_test::readFile(files_->settingsFilePath()), kZVZSettingsManagerTestDocument);
    auto key = settings_->loadCacheKey();
    ASSERT_TRUE(key);
    // Compared to the virtual clock's date after download() has waited and settled, when
    // completion has long happened and time has not moved since.
    EXPECT_EQ((*key)["created_at"].doubleValue(), dispatch::Clock::date().sinceReference);
    EXPECT_EQ((*key)["vodade_app_id"].string(), kZVZSettingsManagerTestAppID);
    EXPECT_FALSE(settings_->isCacheExpired());
    EXPECT_EQ(settings_->maxCustomKeys(), 12u);
    EXPECT_TRUE(zvz_settings_test::logged(capture, "Settings downloaded successfully"));
}

// A year and a fraction of a second are the service's to choose: such an answer is stored
// and read with the fraction dropped, and the next launch after it has run out asks again.
TEST_F(ZVZSettingsManagerTest, SaneDurationsAreStoredAsTheServiceSentThem) {
    // A year, a fraction and zero: each is stored as sent and read as a whole number, e.g. 7200.75
    // through atof and uint32_t gives 7200.
    for (const char* duration : {"31536000", "7200.75", "0"}) {
        SCOPED_TRACE(duration);
        std::string document =
            std::string(R"({"cache_duration":)") + duration + R"(,"features":{"collect_reports":false}})";
        service_->script(ZVZSettingsManagerTestAnswer(200, std::nullopt, document));
        auto run = runOperation();
        EXPECT_FALSE(run->delegate->error);
        EXPECT_EQ(zvz_test::readFile(files_->settingsFilePath()), document);
        // The operation only writes the file; the test caches it by hand, as the manager would on
        // success, before reading the duration back.
        settings_->cacheSettingsWithVodadeAppID(kZVZSettingsManagerTestAppID, 1000);
        EXPECT_EQ(settings_->cacheDurationSeconds(), uint32_t(std::atof(duration)));
        EXPECT_FALSE(settings_->collectReportsEnabled());
    }
}

// The retry waits on the virtual clock: 1.8 to 2.2 s after the first answer.
TEST_F(ZVZSettingsManagerTest, A503ThenA200StoresTheSecondAnswer) {
    service_->script(ZVZSettingsManagerTestAnswer(503, std::nullopt, R"({"first":1})"));
    service_->script(ZVZSettingsManagerTestAnswer(200, std::nullopt, R"({"second":2})"));
    auto run = startOperation(makeManager()->settingsURL()->absoluteString());
    // The 503 reaches the client in real time, some while after the service logged the
    // request; the retry's timer is set as the client takes it, and the request is done
    // then. (Any deadline will not do: the request's own timeout is one from its start.)
    const auto session = run->client->session();
    // Waits until the first request is recorded and the client has no task left, meaning the 503
    // was taken and the retry timer set.
    ASSERT_TRUE(clock_.runUntil([&] { return service_->requests().size() == 1 && session->taskCount() == 0; }));
    // 1.7 s is short of the 1.8 s earliest retry, so still one request.
    clock_.advance(1.7);
    EXPECT_EQ(service_->requests().size(), 1u);
    // 0.6 more makes 2.3 s, past the 2.2 s latest retry, so the second request must be under way.
    clock_.advance(0.6);
    ASSERT_TRUE(waitFor([&] { return run->operation->isFinished(); }, session));
    EXPECT_EQ(service_->requests().size(), 2u);
    EXPECT_FALSE(run->delegate->error);
    EXPECT_EQ(zvz_test::readFile(files_->settingsFilePath()), R"({"second":2})");
}

TEST_F(ZVZSettingsManagerTest, Two503sEndWithTheRetryLimitAndLeaveTheDiskAlone) {
    writeOldCache();
    service_->script(ZVZSettingsManagerTestAnswer(503));
    service_->script(ZVZSettingsManagerTestAnswer(503));
    auto run = runOperation();
    // The first 503 is retried once; the second reaches the limit of one retry, so exactly two
    // requests.
    EXPECT_EQ(service_->requests().size(), 2u);
    EXPECT_EQ(run->delegate->calls.load(), 1);
    ASSERT_TRUE(run->delegate->error);
    EXPECT_EQ(run->delegate->error->domain(), "ZVZNetworkError");
    // Code -6 with retryLimit 1 in userInfo is what an exhausted retry reports, unlike the 404's
    // -5 below.
    EXPECT_EQ(run->delegate->error->code(), -6);
    EXPECT_EQ(run->delegate->error->userInfo()["retryLimit"].integerValue(), 1);
    expectOldCache();
}

TEST_F(ZVZSettingsManagerTest, A404LogsTheJoinedLineAndKeepsTheOldCache) {
    writeOldCache();
    service_->script(ZVZSettingsManagerTestAnswer(404));
    fnd::LogCapture capture;
    auto manager = download();
    // A 404 is not retried.
    EXPECT_EQ(service_->requests().size(), 1u);
    EXPECT_TRUE(zvz_settings_test::logged(
        capture,
        "Failed to download settings. If this is your first time launching the app, make sure you have "
        "enabled "
        "Zerozidevez in the Ruzoduve Console. Error Domain=ZVZNetworkError Code=-5"));
    expectOldCache();
}

// The body is renamed over settings.json; when that fails the rest of the cache stays
// (nothing deleted the settings directory first) and the failure is the outcome.
TEST_F(ZVZSettingsManagerTest, AFailedMoveKeepsTheCacheKeyAndReportsIt) {
    writeOldCache();
    // A directory replaces settings.json, with a file in it, so renaming the downloaded body over
    // that path cannot succeed.
    std::filesystem::remove(files_->settingsFilePath());
    zvz_settings_test::writeFile(files_->settingsFilePath() + "/blocker", "x");  // a directory in the way
    fnd::LogCapture capture;
    auto run = runOperation();
    EXPECT_EQ(run->delegate->calls.load(), 1);
    ASSERT_TRUE(run->delegate->error);
    EXPECT_TRUE(zvz_settings_test::logged(capture, "Unable to complete settings download"));
    EXPECT_EQ(zvz_test::readFile(files_->settingsCacheKeyPath()), R"({"created_at":1})");
    // The blocker survives, showing nothing cleared the path before the failed rename.
    EXPECT_TRUE(std::filesystem::exists(files_->settingsFilePath() + "/blocker"));
}

TEST_F(ZVZSettingsManagerTest, AnswersAndTheirOutcomes) {
    struct Case {
        const char* name;
        std::vector<ZVZSettingsManagerTestScripted> answers;
        size_t requests;
        // The expected error code, or nullopt when the operation must succeed.
        std::optional<int64_t> code;  // nullopt: success
    } cases[] = {
        {"420 retried",
         {ZVZSettingsManagerTestAnswer(420), ZVZSettingsManagerTestAnswer(200)},
         2,
         std::nullopt},
        {"429 retried",
         {ZVZSettingsManagerTestAnswer(429), ZVZSettingsManagerTestAnswer(200)},
         2,
         std::nullopt},
        {"text/html", {ZVZSettingsManagerTestAnswer(200, "text/html")}, 1, -4},
        {"charset without a space",
         {ZVZSettingsManagerTestAnswer(200, "application/json;charset=utf-8")},
         1,
         -4},
        {"charset in capitals",
         {ZVZSettingsManagerTestAnswer(200, "application/json; charset=UTF-8")},
         1,
         std::nullopt},
        {"dropped connection retried",
         {ZVZSettingsManagerTestAnswer(200, std::nullopt, std::nullopt, true),
          ZVZSettingsManagerTestAnswer(200)},
         2,
         std::nullopt},
        {"302 unexpected", {ZVZSettingsManagerTestAnswer(302)}, 1, -4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, so the request count belongs to this case alone.
        service_->clearRequests();
        for (const auto& a : c.answers) service_->script(a);
        auto run = runOperation();
        EXPECT_EQ(service_->requests().size(), c.requests);
        EXPECT_EQ(run->delegate->calls.load(), 1);
        if (c.code) {
            ASSERT_TRUE(run->delegate->error);
            EXPECT_EQ(run->delegate->error->code(), *c.code);
        } else {
            // The streamed description is evaluated only when the expectation fails, that is when
            // error holds a value, so the dereference is reached only then.
            EXPECT_FALSE(run->delegate->error) << run->delegate->error->description();
        }
    }
}

TEST_F(ZVZSettingsManagerTest, AnUntrustedCertificateFailsAtOnce) {
    // This test does not anchor the server's CA, so the handshake fails.
    auto run = startOperation(untrusted_->url(standin::Server::Listener::Untrusted, "/settings"));
    double start = clock_.now();
    ASSERT_TRUE(clock_.runUntil([&] { return run->operation->isFinished(); }));
    // An unchanged virtual time shows the certificate failure was not retried after a back-off.
    EXPECT_EQ(clock_.now(), start);  // no back-off: nothing waited on the clock
    ASSERT_TRUE(run->delegate->error);
    EXPECT_EQ(run->delegate->error->domain(), "NSURLErrorDomain");
    EXPECT_EQ(run->delegate->error->code(), -1202);
}

// A plain request on the client is not held to JSON: the content-type check comes with the
// settings request's Accept header, not the client.
TEST_F(ZVZSettingsManagerTest, ARequestWithoutAcceptTakesAnyContentType) {
    service_->script(ZVZSettingsManagerTestAnswer(200, "text/html", "<p>hi</p>"));
    auto client = ZVZRIRNetworkClient::init();
    net::Request request(*fnd::URL::parse("https://" + service_->host() + "/other"), 10);
    std::atomic<bool> done{false};
    std::optional<fnd::Error> error;
    std::optional<fnd::Data> body;
    client->startDataTaskWithRequest(request, 0, [&](auto data, auto, auto e) {
        body = data;
        error = e;
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return done.load(); }, client->session()));
    EXPECT_FALSE(error);
    ASSERT_TRUE(body);
    EXPECT_EQ(std::string(body->begin(), body->end()), "<p>hi</p>");
}

TEST_F(ZVZSettingsManagerTest, ACancelledOperationFinishesWithoutSendingOrTelling) {
    auto delegate = std::make_shared<ZVZSettingsManagerTestDelegate>();
    auto client = ZVZRIRNetworkClient::init();
    auto operation = ZVZDownloadAndSaveSettingsOperation::initWithVodadeAppID(
        std::string(kZVZSettingsManagerTestAppID), delegate, *makeManager()->settingsURL(),
        files_->settingsDirectoryPath(), files_->settingsFilePath(), installID_, client, token_);
    std::atomic<int> completions{0};
    operation->setAsyncCompletion([&](std::optional<fnd::Error>) { completions++; });
    // Cancelled before start: the operation must end finished and not executing, without a
    // request, a completion or a delegate call.
    operation->cancel();
    operation->startWithToken(token_);
    settle();
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    EXPECT_EQ(completions.load(), 0);
    EXPECT_EQ(delegate->calls.load(), 0);
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ZVZSettingsManagerTest, WithoutAValidTokenNothingIsSent) {
    auto manager = makeManager();
    fnd::LogCapture capture;
    // A null token counts as invalid: the manager logs and sends nothing.
    manager->beginSettingsWithVodadeAppId(kZVZSettingsManagerTestAppID, nullptr);
    settle();
    EXPECT_TRUE(
        zvz_settings_test::logged(capture, "Skipping network operation with invalid data collection token"));
    EXPECT_TRUE(service_->requests().empty());
}

TEST_F(ZVZSettingsManagerTest, OneDownloadPerProcess) {
    auto first = download();
    // A second manager in the same process: its begin is a no-op under the once-per-process rule.
    auto second = makeManager();
    second->beginSettingsWithVodadeAppId(kZVZSettingsManagerTestAppID, token_);
    settle();
    EXPECT_EQ(service_->requests().size(), 1u);
    // The first manager's client is invalidated: it can send nothing more either.
    EXPECT_FALSE(
        first->networkClient()->session()->downloadTask(net::Request(*fnd::URL::parse("https://h/"))));
}

}  // namespace

namespace {

// Counts temporary files named with the Download_ prefix, the trace a download leaves if it does
// not clean up; a missing temporary directory yields 0 through the error code.
size_t ZVZSettingsManagerTestDownloadFiles() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator(fnd::FileManager::defaultManager().temporaryDirectory(), ec))
        if (entry.path().filename().string().rfind("Download_", 0) == 0) ++n;
    return n;
}

}  // namespace

// Whatever a hostile or broken settings server answers (huge, endless, inflating, wrongly
// typed, redirected to plain HTTP), the download fails, the cache stays as it was and no
// file of it is left behind.
TEST_F(ZVZSettingsManagerTest, HostileAnswersLeaveTheCacheAndNoFiles) {
    using L = standin::Server::Listener;
    // Trusting this server's CA makes each case below fail on its answer, not on the certificate.
    net::ServerTrust::addAnchorCertificates(untrusted_->certificates().ca.certificatePem);
    auto answer = [](std::function<void(standin::Answer&)> shape) {
        standin::Answer a;
        a.headers = {{"Content-Type", "application/json"}};
        shape(a);
        return a;
    };
    // A body compressed with the given encoding that inflates to `inflated` bytes, e.g. 64 << 20
    // is 64 MiB and 4 << 30 is 4 GiB.
    auto bomb = [&](const char* encoding, uint64_t inflated) {
        return answer([=](standin::Answer& a) {
            a.headers.emplace_back("Content-Encoding", encoding);
            a.body = standin::bomb(encoding, inflated);
        });
    };
    // A well-formed settings document; the status and redirect cases serve or point at it, so only
    // the status or the scheme can make them fail.
    const std::string evil =
        R"({"settings_version":3,"cache_duration":31536000,"features":{"collect_reports":false}})";
    untrusted_->script("GET", "/plain", answer([&](standin::Answer& a) { a.body = evil; }));
    // The same server's plain-HTTP listener, used as the target of the redirect cases.
    const std::string plain = "http://localhost:" + std::to_string(untrusted_->port(L::Http)) + "/plain";
    struct Case {
        const char* name;
        standin::Answer answer;
    };
    // 2 << 30 is 2 GiB announced as the body length.
    const std::vector<Case> cases = {
        {"2 GiB announced", answer([](standin::Answer& a) { a.length = uint64_t(2) << 30; })},
        {"endless", answer([](standin::Answer& a) { a.endless = true; })},
        {"gzip bomb", bomb("gzip", uint64_t(64) << 20)},
        {"deflate bomb", bomb("deflate", uint64_t(64) << 20)},
        {"zstd bomb of 4 GiB", bomb("zstd", uint64_t(4) << 30)},
        {"a 300 kB string", answer([](standin::Answer& a) {
             // 300,000 characters in one string value of an otherwise valid document.
             a.body = R"({"cache_duration":31536000,"app":{"x":")" + std::string(300'000, 'y') + "\"}}";
         })},
        {"wrong types", answer([](standin::Answer& a) {
             a.body = R"({"settings_version":3,"cache_duration":{"x":[1,2]},"features":[1,2]})";
         })},
        {"a bool where a number goes",
         answer([](standin::Answer& a) { a.body = R"({"session":{"log_buffer_size":true}})"; })},
        {"a negative cache duration with reports off", answer([](standin::Answer& a) {
             // A negative duration together with reports turned off must not be stored.
             a.body = R"({"cache_duration":-1,"features":{"collect_reports":false}})";
         })},
        {"a cache duration of 1e308 with reports off", answer([](standin::Answer& a) {
             // 1e308 far exceeds any 32-bit count of seconds.
             a.body = R"({"cache_duration":1e308,"features":{"collect_reports":false}})";
         })},
        {"a fractional negative duration",
         answer([](standin::Answer& a) { a.body = R"({"cache_duration":-0.25})"; })},
        {"a string duration", answer([](standin::Answer& a) { a.body = R"({"cache_duration":"60"})"; })},
        {"huge session values", answer([](standin::Answer& a) {
             // 9223372036854775808 is 2^63, one more than the largest int64.
             a.body = R"({"settings_version":9223372036854775808,"session":{"log_buffer_size":1e308}})";
         })},
        {"negative session values", answer([](standin::Answer& a) {
             a.body = R"({"session":{"max_custom_exception_events":-5,"max_custom_key_value_pairs":-5}})";
         })},
        {"not an object", answer([](standin::Answer& a) { a.body = "[1,2,3]"; })},
        {"not JSON", answer([](standin::Answer& a) { a.body = "<html>portal</html>"; })},
        {"status 999", answer([&](standin::Answer& a) {
             a.status = 999;
             a.body = evil;
         })},
        {"302 to plain HTTP", answer([&](standin::Answer& a) {
             a.status = 302;
             a.location = plain;
         })},
        {"307 to plain HTTP", answer([&](standin::Answer& a) {
             a.status = 307;
             a.location = plain;
         })},
    };
    // Each case restores the old cache, scripts the answer and clears the request log before
    // running.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeOldCache();
        untrusted_->script("GET", "/settings", c.answer);
        untrusted_->clearRequests();
        auto run = startOperation(untrusted_->url(L::Https, "/settings"));
        // Every case must end with exactly one delegate call carrying an error.
        ASSERT_TRUE(waitFor([&] { return run->operation->isFinished(); }, run->client->session()));
        EXPECT_EQ(run->delegate->calls.load(), 1);
        EXPECT_TRUE(run->delegate->error) << "nothing counts as downloaded";
        // Waits for queued file work, so a late write would show up in the cache check.
        ZVZSettings::fileQueue().sync([] {});
        expectOldCache();
        EXPECT_EQ(ZVZSettingsManagerTestDownloadFiles(), 0u);
        for (const auto& r : untrusted_->requests())
            EXPECT_EQ(r.listener, "https") << "nothing over plain HTTP";
    }
}

// One byte now and then keeps the idle timeout (10 s) from firing; the total limit ends the
// download anyway (and its one retry), on the virtual clock.
TEST_F(ZVZSettingsManagerTest, ATricklingServerEndsAtTheTotalLimit) {
    using L = standin::Server::Listener;
    net::ServerTrust::addAnchorCertificates(untrusted_->certificates().ca.certificatePem);
    standin::Answer trickle;
    trickle.headers = {{"Content-Type", "application/json"}};
    trickle.endless = true;
    // One byte each 0.01 s, never ending, so the idle timeout never sees silence.
    trickle.chunk = 1;
    trickle.interval = 0.01;
    untrusted_->script("GET", "/trickle", trickle);
    writeOldCache();
    auto run = startOperation(untrusted_->url(L::Https, "/trickle"));
    const double start = clock_.now();
    // Bounded at 300 s of virtual time, so a download that never ends fails the test instead of
    // hanging.
    while (!run->operation->isFinished() && clock_.now() - start < 300) {
        const uint64_t before = untrusted_->bytesSent();
        // Runs until the server sends another byte or the operation ends, for at most 2 s, then
        // moves 5 s on, still under the 10 s idle timeout.
        clock_.runUntil([&] { return untrusted_->bytesSent() > before || run->operation->isFinished(); }, 2);
        clock_.advance(5);
    }
    ASSERT_TRUE(waitFor([&] { return run->operation->isFinished(); }, run->client->session()));
    // Two attempts of at most 30 s plus a back-off of up to 5 s each, and 5 s of slack: 2 × 35 + 5
    // = 75 s.
    EXPECT_LE(clock_.now() - start, 2 * (30 + 5) + 5) << "two attempts of at most 30 s, a back-off between";
    ASSERT_TRUE(run->delegate->error);
    ZVZSettings::fileQueue().sync([] {});
    expectOldCache();
    // The aborted partial body must not remain among the temporary files.
    EXPECT_EQ(ZVZSettingsManagerTestDownloadFiles(), 0u);
}
