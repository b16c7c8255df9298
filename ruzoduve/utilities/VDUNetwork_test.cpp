/*
 * Tests VDUNetwork and VDUNetworkURLSession against a local HTTP/HTTPS test server, using a
 * virtual clock that serves the main queue and drives timeouts. SetUp gives each test its own
 * sandbox root, trusts only the server's CA, clears the server's script and request log, and
 * builds a VDUNetwork whose logs go to a LogRecorder. Tests collect handler calls in a Result
 * through into(), wait on the clock with waitUntil, and assert on the log codes the recorder
 * counts. TearDown drains the clock and resets the test hooks of the date provider and the session
 * factory, so that no test sees another's clock or factory.
 */
#include "ruzoduve/utilities/VDUNetwork.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "tools/standin/Bombs.h"
#include "tools/standin/StandinServer.h"

namespace {

using L = standin::Server::Listener;

// Messages arrive from the main queue and from the global queue used for trust evaluation, so the
// list is guarded by a mutex. A nil message is recorded as an empty string.
struct LogRecorder : VDUNetworkLoggerDelegate {
    std::mutex mutex;
    std::vector<std::pair<int64_t, std::string>> messages;
    void VDUNetwork_logWithLevel(VDULoggerLevel, int64_t code, const std::optional<std::string>& m,
                                 const std::vector<VDPResolution>&) override {
        std::lock_guard lock(mutex);
        messages.emplace_back(code, m.value_or(""));
    }
    // Both shorter overloads funnel into the vector form, so count sees every message whichever
    // overload the code under test calls.
    void VDUNetwork_logWithLevel(VDULoggerLevel l, int64_t code, const std::optional<std::string>& m,
                                 const VDPResolution& c) override {
        VDUNetwork_logWithLevel(l, code, m, std::vector<VDPResolution>{c});
    }
    void VDUNetwork_logWithLevel(VDULoggerLevel l, int64_t code,
                                 const std::optional<std::string>& m) override {
        VDUNetwork_logWithLevel(l, code, m, std::vector<VDPResolution>{});
    }
    // Number of recorded messages with this code, used to check that a path was taken exactly
    // once.
    int count(int64_t code) {
        std::lock_guard lock(mutex);
        int n = 0;
        for (auto& [c, _] : messages) n += c == code;
        return n;
    }
};

struct Result {
    // Counts handler invocations, so tests can tell "once" from "never" and "twice".
    int calls = 0;
    std::optional<net::Response> response;
    std::optional<fnd::Data> data;
    std::optional<fnd::Error> error;
};

// A loopback port with nothing listening, so a connection attempt fails with CannotConnectToHost.
int closedPort() { return standin::unusedLoopbackPort(); }

class NetworkTest : public ::testing::Test {
  protected:
    // One server serves the whole suite; SetUp resets its script and request log for each test.
    static void SetUpTestSuite() { server_ = new standin::Server; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // The root is named after the process ID and the test name, so concurrent runs and
        // separate tests never share files.
        root_ = std::filesystem::temp_directory_path() /
                ("vdunetwork-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        fnd::FileManager::setSandboxRoot(root_.string());
        // After the reset, only the server's CA is trusted, which makes the Untrusted listener's
        // certificate fail evaluation.
        net::ServerTrust::removeAllAnchorCertificates();
        net::ServerTrust::addAnchorCertificates(server_->certificates().ca.certificatePem);
        server_->clearScript();
        server_->clearRequests();
        // Paths that no test has scripted answer 200 with body "ok".
        server_->setFallback({200, {}, "ok", 0, false, {}});
        network_ = VDUNetwork::initWithReachabilityHost("127.0.0.1");
        ASSERT_NE(network_, nullptr);
        network_->setLoggerDelegate(logs_);
    }
    void TearDown() override {
        // Pending main-queue work runs first, while network_ and the recorder still exist; the
        // hooks are reset after it.
        clock_.runUntilIdle();
        network_.reset();
        VDUNetworkURLSession::setDateProviderForTesting(nullptr);
        VDUNetworkURLSession::setSessionFactoryForTesting(nullptr);
        net::ServerTrust::removeAllAnchorCertificates();
        fnd::FileManager::setSandboxRoot("");
        std::filesystem::remove_all(root_);
    }
    // A bounded wait for the network, in real seconds: generous, since a sanitized build on a
    // busy machine is slow, and only a failing run waits it out.
    bool waitUntil(const std::function<bool()>& done, double seconds = 60) { return clock_.runUntil(done, seconds); }
    // Copies every argument into the shared Result and counts the call; the Result outlives the
    // test body when a handler comes late.
    VDUNetwork::CompletionHandler into(std::shared_ptr<Result> r) {
        return [r](auto response, auto data, auto error) {
            ++r->calls;
            r->response = response;
            r->data = data;
            r->error = error;
        };
    }
    // Waits with EXPECT rather than ASSERT, so a timed-out request still returns its Result, with
    // calls at 0, and the caller's own checks report the failure.
    std::shared_ptr<Result> post(const std::string& url, const std::string& payload,
                                 bool background = false) {
        auto r = std::make_shared<Result>();
        network_->postURL(fnd::URL::parse(url), fnd::Data(payload.begin(), payload.end()), std::nullopt,
                          background, into(r));
        EXPECT_TRUE(waitUntil([&] { return r->calls > 0; }));
        return r;
    }
    std::shared_ptr<Result> get(const std::string& url, net::HeaderFields headers = {}) {
        auto r = std::make_shared<Result>();
        network_->getURL(fnd::URL::parse(url), headers, std::nullopt, false, into(r));
        EXPECT_TRUE(waitUntil([&] { return r->calls > 0; }));
        return r;
    }
    // A temporary session object computes the path under the current sandbox root, so this works
    // only after SetUp has set that root.
    std::string networkDirectory() { return VDUNetworkURLSession::make()->networkDirectory(); }

    static standin::Server* server_;
    dispatch::VirtualClock clock_;
    std::filesystem::path root_;
    std::shared_ptr<LogRecorder> logs_ = std::make_shared<LogRecorder>();
    std::shared_ptr<VDUNetwork> network_;
};
standin::Server* NetworkTest::server_ = nullptr;

TEST_F(NetworkTest, APostCarriesExactlyThreeHeadersAndAGzippedBody) {
    // Runs once with a JSON payload and once with an empty one; the server records the body after
    // decoding the gzip.
    for (const std::string& payload : {std::string("{\"events\":[1,2,3]}"), std::string()}) {
        SCOPED_TRACE(payload.empty() ? "empty payload" : "payload");
        server_->clearRequests();
        auto r = post(server_->url(L::Http, "/upload"), payload);
        EXPECT_EQ(r->calls, 1);
        EXPECT_FALSE(r->error);
        EXPECT_EQ(r->response->statusCode, 200);
        ASSERT_EQ(server_->requests().size(), 1u);
        auto logged = server_->requests()[0];
        EXPECT_EQ(logged.method, "POST");
        EXPECT_EQ(logged.body, payload) << "the body gunzips to the payload";
        EXPECT_EQ(logged.header("Content-Encoding"), "gzip");
        EXPECT_EQ(logged.header("Content-Type"), "application/x-www-form-urlencoded");
        if (payload.empty()) {
            EXPECT_EQ(logged.header("Content-Length"), "0");
        } else {
            EXPECT_GT(logged.wireLength, 10);
        }
        // Any header outside this fixed set fails the test, so added headers are caught.
        for (const auto& [name, value] : logged.headers) {
            static const std::set<std::string> allowed = {
                "Content-Encoding", "Content-Type", "Content-Length", "Host", "Accept", "Accept-Encoding"};
            EXPECT_TRUE(allowed.count(name)) << "unexpected header " << name << ": " << value;
        }
    }
    // 900000 is logged once per POST: two runs, two messages.
    EXPECT_EQ(logs_->count(900000), 2);
    EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(NetworkTest, AGetSendsTheGivenHeadersAndAnyStatusIsAResponse) {
    // A 500 arrives as a response with its body and no error, as didComplete keeps any HTTP answer
    // as the result.
    server_->script("GET", "/broken", {500, {}, "server says no", 0, false, {}});
    auto r = get(server_->url(L::Http, "/broken"), net::HeaderFields{{"If-Modified-Since", "yesterday"}});
    EXPECT_EQ(r->calls, 1);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(r->response->statusCode, 500);
    EXPECT_EQ(std::string(r->data->begin(), r->data->end()), "server says no");
    EXPECT_EQ(server_->requests().at(0).header("If-Modified-Since"), "yesterday");
    // 900001 is logged once per GET.
    EXPECT_EQ(logs_->count(900001), 1);
}

TEST_F(NetworkTest, RedirectsTable) {
    server_->script("*", "/target", {200, {}, "target", 0, false, {}});
    for (int status : {300, 301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        server_->script("*", "/r" + std::to_string(status),
                        {status, {}, "redirect body", 0, false, "/target"});
        auto r = get(server_->url(L::Http, "/r" + std::to_string(status)));
        // As willPerformRedirection decides, 303 and 308 are followed to /target's 200; the others
        // deliver their own status.
        const bool followed = status == 303 || status == 308;
        ASSERT_TRUE(r->response);
        EXPECT_EQ(r->response->statusCode, followed ? 200 : status);
        EXPECT_FALSE(r->error);
    }
}

TEST_F(NetworkTest, TransportFailuresTable) {
    server_->script("*", "/slow", {200, {}, "late", 5, false, {}});
    // A closed port.
    auto closed = get("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
    ASSERT_TRUE(closed->error);
    EXPECT_EQ(closed->error->code(), net::URLErrorCannotConnectToHost);
    EXPECT_FALSE(closed->response);
    // The closed port gives one transport error and so one 901017 message.
    EXPECT_EQ(logs_->count(901017), 1);
    // An untrusted certificate: the challenge is cancelled.
    auto untrusted = get(server_->url(L::Untrusted, "/"));
    ASSERT_TRUE(untrusted->error);
    // The cancelled challenge surfaces as URLErrorCancelled, after 901007.
    EXPECT_EQ(untrusted->error->code(), net::URLErrorCancelled);
    EXPECT_EQ(logs_->count(901007), 1);
    // The test CA's certificate is accepted.
    auto trusted = get(server_->url(L::Https, "/"));
    EXPECT_FALSE(trusted->error);
    // Two, because the untrusted request also logged 901006 before its evaluation failed.
    EXPECT_EQ(logs_->count(901006), 2);
    // A timeout of 0 means 60 seconds, on the virtual clock.
    network_->setTimeoutInterval(0);
    auto r = std::make_shared<Result>();
    network_->getURL(fnd::URL::parse(server_->url(L::Http, "/slow")), {}, std::nullopt, false, into(r));
    ASSERT_TRUE(waitUntil(
        [&] { return !server_->requests().empty() && server_->requests().back().path == "/slow"; }));
    // 59.9 virtual seconds pass with no result; the next 0.2 crosses 60 and ends the request with
    // TimedOut.
    clock_.advance(59.9);
    EXPECT_EQ(r->calls, 0);
    clock_.advance(0.2);
    ASSERT_TRUE(waitUntil([&] { return r->calls > 0; }));
    EXPECT_EQ(r->error->code(), net::URLErrorTimedOut);
}

TEST_F(NetworkTest, FailuresBeforeTheRequestReportOnce) {
    auto r = std::make_shared<Result>();
    // A null URL fails before any request is made, and the handler still runs only later, on the
    // clock.
    EXPECT_FALSE(network_->postURL(std::nullopt, {}, std::nullopt, false, into(r)));
    EXPECT_EQ(r->calls, 0) << "never during the call";
    clock_.runUntilIdle();
    EXPECT_EQ(r->calls, 1);
    EXPECT_EQ(r->error->code(), VDUNetworkErrorCodeInvalidURL);
    EXPECT_EQ(r->error->userInfo()[kVDUNetworkErrorContextKey].string(), "Failed to create network request");

    // No URL session: the session object's code 2, once, and no code 4 after it.
    VDUNetworkURLSession::setSessionFactoryForTesting([](auto, auto, auto) { return nullptr; });
    auto s = std::make_shared<Result>();
    EXPECT_FALSE(network_->postURL(fnd::URL::parse(server_->url(L::Http, "/")), {1, 2, 3}, std::nullopt,
                                   false, into(s)));
    clock_.runUntilIdle();
    EXPECT_EQ(s->calls, 1);
    EXPECT_EQ(s->error->code(), VDUNetworkErrorCodeSessionCreation);
    EXPECT_EQ(s->error->userInfo()[kVDUNetworkErrorContextKey].string(), "Cannot create network session");
    // Only the null-URL case logs 900002; the session failure adds no second warning.
    EXPECT_EQ(logs_->count(900002), 1) << "only the nil URL's warning";
    EXPECT_FALSE(network_->hasUploadInProgress());
}

TEST_F(NetworkTest, AGoneClientCallsNoHandler) {
    server_->script("*", "/slowish", {200, {}, "x", 0.2, false, {}});
    auto r = std::make_shared<Result>();
    network_->postURL(fnd::URL::parse(server_->url(L::Http, "/slowish")), {1}, std::nullopt, false, into(r));
    EXPECT_TRUE(network_->hasUploadInProgress());
    // Dropping the client while its upload is in flight: once the answer has arrived and the
    // queues are drained, the handler must still not have run.
    network_.reset();
    ASSERT_TRUE(server_->waitForRequests(1, 10));
    // The server's delay runs in real time, not on the virtual clock, so the test sleeps past it.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the answer's own delay, real time
    clock_.runUntilIdle();
    waitUntil([] { return false; }, 0.3);
    EXPECT_EQ(r->calls, 0);
}

TEST_F(NetworkTest, FallbackLoggingWithoutADelegate) {
    auto plain = VDUNetwork::initWithReachabilityHost("127.0.0.1");
    fnd::LogCapture capture;
    // With no delegate, VDUNetwork writes to the system log. Contexts are joined after the
    // message, and a null context prints "(nil)".
    plain->VDUNetwork_logWithLevel(
        VDULoggerLevelWarning, 42, std::string("Something odd"),
        std::vector<VDPResolution>{VDPResolution(fnd::Value(7)), VDPResolution(fnd::Value(nullptr))});
    plain->VDUNetwork_logWithLevel(VDULoggerLevelDebug, 43, std::string("Quiet"));
    plain->VDUNetwork_logWithLevel(VDULoggerLevelError, 44, std::optional<std::string>());
    VDULoggerWaitForWrites();
    EXPECT_TRUE(capture.contains("<Vodade/Utilities/Network/WARNING> Something odd: 7, (nil)"));
    // Debug messages are dropped until debug mode is on.
    EXPECT_FALSE(capture.contains("Quiet"));
    EXPECT_TRUE(capture.contains("<Vodade/Utilities/Network/ERROR> (Message was nil)"));
    // The message code appears zero-padded to six digits after "I-NET".
    EXPECT_TRUE(capture.contains("I-NET000042"));
    plain->setIsDebugModeEnabled(true);
    plain->VDUNetwork_logWithLevel(VDULoggerLevelDebug, 43, std::string("Loud"));
    VDULoggerWaitForWrites();
    EXPECT_TRUE(capture.contains("<Vodade/Utilities/Network/DEBUG> Loud"));
    // Reachability reads as disconnected until its first report, which the virtual clock delivers.
    EXPECT_FALSE(plain->isNetworkConnected());
    clock_.runUntilIdle();
    EXPECT_TRUE(plain->isNetworkConnected()) << "after the first reachability report";
}

TEST_F(NetworkTest, BackgroundUploadsGoThroughAFileThatIsRemoved) {
    // A background upload takes the file path, and the body arrives intact.
    auto r = post(server_->url(L::Http, "/bg"), "background body", true);
    EXPECT_FALSE(r->error);
    EXPECT_EQ(server_->requests().at(0).body, "background body");
    auto files = fnd::FileManager::defaultManager().contentsOfDirectory(networkDirectory());
    ASSERT_TRUE(files);
    // didComplete removes the upload file, and the directory is left empty.
    EXPECT_TRUE(files->empty()) << "the upload file is gone after completion";
    // Device backups skip the directory the bodies go through.
    EXPECT_TRUE(fnd::FileManager::defaultManager().isExcludedFromBackup(networkDirectory()));
    EXPECT_EQ(logs_->count(901016), 0);

    // Background off never makes the directory.
    std::filesystem::remove_all(networkDirectory());
    post(server_->url(L::Http, "/fg"), "foreground", false);
    EXPECT_FALSE(std::filesystem::exists(networkDirectory()));
}

TEST_F(NetworkTest, ANetworkDirectoryThatCannotBeReachedIsLoggedAndTheBodyGoesFromMemory) {
    // A file where a folder above the network directory belongs.
    const std::filesystem::path blocker = std::filesystem::path(networkDirectory()).parent_path().parent_path();
    std::filesystem::remove_all(blocker);
    std::ofstream(blocker) << "in the way";
    auto r = post(server_->url(L::Http, "/blocked"), "from memory", true);
    std::filesystem::remove(blocker);
    EXPECT_FALSE(r->error);
    ASSERT_EQ(server_->requests().size(), 1u);
    EXPECT_EQ(server_->requests().at(0).body, "from memory");
    // The file in the way is not a missing item, so 901014 is logged before creation fails with
    // 901015.
    EXPECT_EQ(logs_->count(901014), 1) << "not a folder: more than missing";
    EXPECT_EQ(logs_->count(901015), 1);
}

TEST_F(NetworkTest, ChallengesThatCannotBeAnsweredWithACredential) {
    auto session = VDUNetworkURLSession::make(logs_);
    auto urlSession = net::Session::make(net::SessionConfiguration::defaultConfiguration());
    // A task is needed only to call the delegate method directly; it is never resumed.
    auto task = urlSession->dataTask(net::Request(*fnd::URL::parse(server_->url(L::Https, "/never"))));
    struct Case {
        std::shared_ptr<const net::ServerTrust> trust;
        net::ChallengeDisposition disposition;
        int64_t code;
    } cases[] = {
        // No trust at all: the session decides.
        {nullptr, net::ChallengeDisposition::PerformDefaultHandling, 901004},
        // A trust without a single certificate: nothing to make a credential for.
        {std::make_shared<net::ServerTrust>(std::vector<fnd::Data>{}, "127.0.0.1"),
         net::ChallengeDisposition::CancelAuthenticationChallenge, 901005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        net::AuthenticationChallenge challenge;
        challenge.serverTrust = c.trust;
        std::optional<net::ChallengeDisposition> disposition;
        // Both cases complete synchronously, so disposition is set before the call returns and no
        // evaluation is queued.
        session->didReceiveChallenge(*urlSession, *task, challenge,
                                     [&](net::ChallengeDisposition d, std::optional<net::Credential> credential) {
                                         disposition = d;
                                         EXPECT_FALSE(credential);
                                     });
        EXPECT_EQ(disposition, c.disposition);
        EXPECT_EQ(logs_->count(c.code), 1);
        EXPECT_EQ(logs_->count(901006), 0) << "no evaluation was started";
    }
    task->cancel();
    urlSession->invalidateAndCancel();
}

// A certificate that cannot even be read leaves the check unable to run: that is logged as
// such (901008, with the check's status) and the challenge is cancelled, never answered.
TEST_F(NetworkTest, AServerTrustThatCannotBeEvaluatedIsLoggedAndCancelled) {
    auto session = VDUNetworkURLSession::make(logs_);
    auto urlSession = net::Session::make(net::SessionConfiguration::defaultConfiguration());
    auto task = urlSession->dataTask(net::Request(*fnd::URL::parse(server_->url(L::Https, "/never"))));
    auto trust = std::make_shared<net::ServerTrust>(std::vector<fnd::Data>{fnd::Data{0x30, 0x03, 0x01, 0x02}},
                                                    "127.0.0.1");
    // The precondition for this test: the trust object's evaluation must report a nonzero status
    // on these bytes.
    ASSERT_NE(trust->evaluate().status, 0) << "the check cannot run on these bytes";
    net::AuthenticationChallenge challenge;
    challenge.serverTrust = trust;
    std::mutex mutex;
    std::optional<net::ChallengeDisposition> disposition;
    // The completion runs on the global queue, so disposition is written and read under the mutex.
    session->didReceiveChallenge(*urlSession, *task, challenge,
                                 [&](net::ChallengeDisposition d, std::optional<net::Credential> credential) {
                                     EXPECT_FALSE(credential);
                                     std::lock_guard lock(mutex);
                                     disposition = d;
                                 });
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return disposition.has_value();
    }));
    EXPECT_EQ(disposition, net::ChallengeDisposition::CancelAuthenticationChallenge);
    // Starting (901006), failing to evaluate (901008) and cancelling (901007) are each logged
    // once.
    EXPECT_EQ(logs_->count(901006), 1);
    EXPECT_EQ(logs_->count(901008), 1);
    EXPECT_EQ(logs_->count(901007), 1);
    task->cancel();
    urlSession->invalidateAndCancel();
}

TEST_F(NetworkTest, BackgroundEventsRaisedByTheApplicationReachTheSystemHandler) {
    server_->script("*", "/bg-slow", {200, {}, "done", 0.2, false, {}});
    auto r = std::make_shared<Result>();
    // A background POST; its session ID doubles as the background session's identifier.
    auto id = network_->postURL(fnd::URL::parse(server_->url(L::Http, "/bg-slow")), {1, 2, 3}, std::nullopt,
                                true, into(r));
    ASSERT_TRUE(id);
    // What the system does at a relaunch for the session: the application hears of the
    // identifier and the session is told to report when its events are over.
    int systemHandlerCalls = 0;
    // Stores the system handler on the object registered under this ID. Raising the events then
    // leads to didFinishEventsForBackgroundSession, which runs the handler on the main queue.
    VDUNetwork::handleEventsForBackgroundURLSessionID(*id, [&] { ++systemHandlerCalls; });
    EXPECT_TRUE(net::Session::raiseBackgroundEvents(*id));
    ASSERT_TRUE(waitUntil([&] { return systemHandlerCalls > 0; }));
    // The completion handler has run by the time the system handler has been called.
    EXPECT_EQ(r->calls, 1) << "the request finished first";
    EXPECT_EQ(systemHandlerCalls, 1);
    EXPECT_EQ(logs_->count(901003), 1);
}

TEST_F(NetworkTest, AnUnwritableUploadFileFallsBackToMemory) {
    auto session = VDUNetworkURLSession::make(logs_);
    session->setBackgroundNetworkEnabled(true);
    // A directory at the upload file's path makes the write fail, which logs 901000 and takes the
    // memory path.
    std::filesystem::create_directories(session->uploadingFilePath());  // a directory where the file goes
    net::Request request(*fnd::URL::parse(server_->url(L::Http, "/mem")));
    request.method = "POST";
    request.body = fnd::Data{'m', 'e', 'm'};
    bool done = false;
    std::optional<fnd::Error> error;
    auto id = session->sessionIDFromAsyncPOSTRequest(request, [&](auto, auto, auto&, auto e) {
        error = e;
        done = true;
    });
    ASSERT_TRUE(id);
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_FALSE(error);
    EXPECT_EQ(logs_->count(901000), 1);
    EXPECT_EQ(server_->requests().at(0).body, "mem");
    EXPECT_EQ(server_->requests().size(), 1u) << "sent once, from memory";
}

TEST_F(NetworkTest, ExpiredTemporaryFilesGoAfterAnHour) {
    const std::string dir = networkDirectory();
    std::filesystem::create_directories(dir);
    auto& fm = fnd::FileManager::defaultManager();
    ASSERT_TRUE(fm.writeFile(dir + "/VDUUpload_temp_old", std::string_view("x")));
    const double created = fm.attributesOfItem(dir + "/VDUUpload_temp_old")->creationDate.unixSeconds();
    auto session = VDUNetworkURLSession::make(logs_);
    for (double age : {3599.0, 3601.0}) {
        // The clock is pinned relative to the file's real creation date: at 3599 seconds the file
        // stays, at 3601 it goes.
        VDUNetworkURLSession::setDateProviderForTesting([=] { return fnd::Date::fromUnix(created + age); });
        session->maybeRemoveTempFiles(dir, 3600);
        EXPECT_EQ(std::filesystem::exists(dir + "/VDUUpload_temp_old"), age < 3600) << age;
    }
}

TEST_F(NetworkTest, FetcherMapAndSystemHandlers) {
    auto first = VDUNetworkURLSession::make(logs_);
    auto second = VDUNetworkURLSession::make();
    VDUNetworkURLSession::setSessionInFetcherMap(first, "com.vdu.network.background-upload-x");
    // Replacing first with second logs 901019 through first's delegate and finishes first's
    // session, if it has one.
    VDUNetworkURLSession::setSessionInFetcherMap(second, "com.vdu.network.background-upload-x");
    EXPECT_EQ(logs_->count(901019), 1) << "the replaced object's delegate hears of it";
    EXPECT_EQ(VDUNetworkURLSession::sessionFromFetcherMapForSessionID("com.vdu.network.background-upload-x"),
              second);

    int calls = 0;
    // Lacks the background prefix, so the handler is never stored and never called.
    VDUNetwork::handleEventsForBackgroundURLSessionID("other.identifier", [&] { ++calls; });  // ignored
    second->setSessionID("com.vdu.network.background-upload-x");
    auto recorder = std::make_shared<LogRecorder>();
    auto third = VDUNetworkURLSession::make(recorder);
    // third is live in the map, so the two calls below reach it and log through its own recorder.
    VDUNetworkURLSession::setSessionInFetcherMap(third, "com.vdu.network.background-upload-y");
    VDUNetwork::handleEventsForBackgroundURLSessionID("com.vdu.network.background-upload-y",
                                                      [&] { calls += 10; });
    VDUNetwork::handleEventsForBackgroundURLSessionID("com.vdu.network.background-upload-y",
                                                      [&] { calls += 100; });
    // The second handler for y logs 901011 once and replaces the first.
    EXPECT_EQ(recorder->count(901011), 1);
    third->callSystemCompletionHandler("com.vdu.network.background-upload-y");
    clock_.runUntilIdle();
    // Only the replacing handler runs, adding 100; the first's 10 never arrives.
    EXPECT_EQ(calls, 100) << "the second handler replaced the first";
}

TEST_F(NetworkTest, ATaskWithoutResponseOrErrorIsCodeFive) {
    auto object = VDUNetworkURLSession::make(logs_);
    std::optional<fnd::Error> error;
    auto urlSession = net::Session::make({}, nullptr, dispatch::Queue::main());
    auto task = urlSession->dataTask(net::Request(*fnd::URL::parse("http://127.0.0.1:1/")));
    // No handler is installed yet: the EmptyResponse error is only logged.
    object->didComplete(*urlSession, *task, std::nullopt);  // no handler yet: only the log
    EXPECT_EQ(logs_->count(901017), 1);
    // And with a handler installed through a real start, the handler sees code 5.
    server_->script("*", "/five", {200, {}, "", 0, false, {}});
    bool done = false;
    // A real GET installs the handler and starts its own task.
    auto id =
        object->sessionIDFromAsyncGETRequest(net::Request(*fnd::URL::parse(server_->url(L::Http, "/five"))),
                                             [&](auto, auto, auto&, auto e) { error = e, done = true; });
    ASSERT_TRUE(id);
    // The unrelated, unresumed task has no response and no error, so this call takes the real
    // GET's handler and delivers code 5. The real task's own later completion finds no handler.
    object->didComplete(*urlSession, *task, std::nullopt);  // the unresumed task has no response
    clock_.runUntilIdle();
    ASSERT_TRUE(done);
    EXPECT_EQ(error->code(), VDUNetworkErrorCodeEmptyResponse);
    EXPECT_EQ(error->userInfo()[kVDUNetworkErrorContextKey].string(),
              "Network Error: Empty network response");
    // The real GET went on: it reaches the server now, not in a later test's count.
    EXPECT_TRUE(server_->waitForRequests(1, 60));
}

TEST_F(NetworkTest, TheDataTaskPromise) {
    auto session = net::Session::make({}, nullptr, dispatch::Queue::main());
    // The fallback answers 200 "ok", /empty answers 204, and the closed port fails.
    auto ok =
        vdu_dataTaskPromiseWithRequest(session, net::Request(*fnd::URL::parse(server_->url(L::Http, "/p"))));
    server_->script("GET", "/empty", {204, {}, "", 0, false, {}});
    auto empty =
        vdu_dataTaskPromiseWithRequest(session, net::Request(*fnd::URL::parse(server_->url(L::Http, "/empty"))));
    auto failed = vdu_dataTaskPromiseWithRequest(
        session, net::Request(*fnd::URL::parse("http://127.0.0.1:" + std::to_string(closedPort()) + "/")));
    ASSERT_TRUE(waitUntil([&] { return !ok->isPending() && !empty->isPending() && !failed->isPending(); }));
    auto nothing = empty->value().objectAs<VDUURLSessionDataResponse>();
    ASSERT_NE(nothing, nullptr);
    EXPECT_EQ(nothing->HTTPResponse().statusCode, 204);
    // A 204 with no body still gives a non-null, empty body.
    ASSERT_TRUE(nothing->HTTPBody()) << "an empty body is empty data";
    EXPECT_TRUE(nothing->HTTPBody()->empty());
    auto response = ok->value().objectAs<VDUURLSessionDataResponse>();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->HTTPResponse().statusCode, 200);
    EXPECT_EQ(std::string(response->HTTPBody()->begin(), response->HTTPBody()->end()), "ok");
    EXPECT_EQ(failed->error().code(), net::URLErrorCannotConnectToHost);
}

TEST_F(NetworkTest, FiftyConcurrentRequests) {
    // The stand-in is as patient with a new connection as real servers are: on a loaded
    // machine a client with fifty connections opening at once may take seconds between its
    // handshake and its first request.
    standin::Server server;
    server.setFallback({200, {}, "ok", 0, false, {}});
    ASSERT_TRUE(net::ServerTrust::addAnchorCertificates(server.certificates().ca.certificatePem));
    constexpr int kCount = 50;
    std::atomic<int> posted{0};
    // Held by every completion: one that comes after a failed wait finds it still there.
    struct Tally {
        std::atomic<int> done{0}, errors{0};
        std::mutex mutex;
        std::vector<std::string> failures;  // what each failed request met, to tell a failure's cause
    };
    auto tally = std::make_shared<Tally>();
    std::vector<std::string> payloads;
    for (int t = 0; t < 5; ++t)
        for (int i = 0; i < kCount / 5; ++i) payloads.push_back("request " + std::to_string(t * 100 + i));
    std::vector<std::thread> threads;
    for (int t = 0; t < 5; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kCount / 5; ++i) {
                const std::string payload = payloads[size_t(t * (kCount / 5) + i)];
                // Odd indices go over HTTPS and even ones over HTTP, so both listeners carry load
                // at once.
                const bool https = i % 2 != 0;
                // Completions go to the global queue, and the tally is held by each one through
                // its shared_ptr.
                network_->postURL(fnd::URL::parse(server.url(https ? L::Https : L::Http, "/many")),
                                  fnd::Data(payload.begin(), payload.end()), dispatch::Queue::global(), false,
                                  [tally, payload, https](auto response, auto, auto error) {
                                      if (error || !response || response->statusCode != 200) {
                                          std::lock_guard lock(tally->mutex);
                                          tally->failures.push_back(
                                              payload + (https ? " (https): " : " (http): ") +
                                              (error ? error->description()
                                                     : response ? "status " + std::to_string(response->statusCode)
                                                                : std::string("no response")));
                                          ++tally->errors;
                                      }
                                      ++tally->done;
                                  });
                ++posted;
            }
        });
    // The sessions' delegate queue is the main queue: it is served while the requests go
    // out, as the app's run loop serves it, so that no handshake waits on the test.
    const bool allPosted = waitUntil([&] { return posted == kCount; }, 30);
    for (auto& t : threads) t.join();
    ASSERT_TRUE(allPosted);
    ASSERT_TRUE(waitUntil([&] { return tally->done == kCount; }, 180));
    {
        std::lock_guard lock(tally->mutex);
        EXPECT_EQ(tally->errors.load(), 0) << ::testing::PrintToString(tally->failures);
    }
    // Every body arrived once, whole.
    std::vector<std::string> received;
    for (const auto& r : server.requests()) received.push_back(r.body);
    std::sort(received.begin(), received.end());
    std::sort(payloads.begin(), payloads.end());
    EXPECT_EQ(received, payloads);
    ASSERT_TRUE(waitUntil([&] { return !network_->hasUploadInProgress(); }));
}

}  // namespace

namespace {

struct VDUNetworkTestHostileCase {
    const char* name;
    bool post;
    std::function<standin::Answer()> answer;
    // A case passes when the error's code matches any of these.
    std::vector<int64_t> errors;  // any of them
};

}  // namespace

// Uploads and configuration fetches against servers that answer huge, endless, inflating,
// malformed or misdirecting: every request ends as a failure (so nothing counts as
// delivered), holds no more than its limit, and nothing reaches another host.
TEST_F(NetworkTest, HostileAnswersEndAsFailuresWithinTheLimits) {
    // The target the plain-HTTP redirect cases lead to, on the HTTP listener.
    const std::string plainTarget =
        "http://localhost:" + std::to_string(server_->port(L::Http)) + "/elsewhere";
    const std::string otherOrigin =
        "https://localhost:" + std::to_string(server_->port(L::Https)) + "/elsewhere";
    // An answer with the given status and Content-Encoding, whose body comes from standin::bomb
    // with the encoding and the inflated size passed on.
    auto bomb = [](int status, const char* encoding, uint64_t inflated) {
        return [=] {
            standin::Answer a;
            a.status = status;
            a.headers = {{"Content-Encoding", encoding}};
            a.body = standin::bomb(encoding, inflated);
            return a;
        };
    };
    auto endless = [](int status, bool announced) {
        return [=] {
            standin::Answer a;
            a.status = status;
            // An announced answer declares a length of 1 << 30 bytes (1 GiB); an unannounced one
            // streams a body that never ends.
            if (announced)
                a.length = uint64_t(1) << 30;
            else
                a.endless = true;
            return a;
        };
    };
    auto redirect = [](int status, std::string location) {
        return [=] {
            standin::Answer a;
            a.status = status;
            a.location = location;
            return a;
        };
    };
    const int64_t tooLarge = net::URLErrorDataLengthExceedsMaximum,
                  bombed = net::URLErrorCannotDecodeContentData;
    // Every case must end in one of its listed codes, with no response, no data and exactly one
    // request at the server.
    const std::vector<VDUNetworkTestHostileCase> cases = {
        {"upload answered by an endless 200", true, endless(200, false), {tooLarge, bombed}},
        {"upload answered by 1 GiB", true, endless(200, true), {tooLarge}},
        {"upload answered by a 503 with a zstd bomb", true, bomb(503, "zstd", uint64_t(4) << 30), {bombed}},
        {"upload answered by a gzip bomb", true, bomb(200, "gzip", uint64_t(64) << 20), {bombed}},
        {"configuration as a gzip bomb", false, bomb(200, "gzip", uint64_t(64) << 20), {bombed}},
        {"configuration as an endless body", false, endless(200, false), {tooLarge, bombed}},
        {"upload answered by status 999",
         true,
         [] {
             standin::Answer a;
             a.status = 999;
             return a;
         },
         {net::URLErrorBadServerResponse}},
        {"upload redirected by 303", true, redirect(303, otherOrigin), {net::URLErrorBadServerResponse}},
        {"upload redirected to plain HTTP",
         true,
         redirect(308, plainTarget),
         {net::URLErrorAppTransportSecurityRequiresSecureConnection}},
        {"configuration redirected to plain HTTP",
         false,
         redirect(303, plainTarget),
         {net::URLErrorAppTransportSecurityRequiresSecureConnection}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->script("*", "/hostile", c.answer());
        server_->clearRequests();
        const std::string url = server_->url(L::Https, "/hostile");
        auto r = c.post ? post(url, "{\"events\":[1]}") : get(url);
        EXPECT_EQ(r->calls, 1);
        ASSERT_TRUE(r->error);
        EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), r->error->code()), c.errors.end())
            << r->error->description();
        // didComplete drops the data whenever there is no response, so a refused body never
        // reaches the handler.
        EXPECT_FALSE(r->response) << "no answer to take for a success";
        EXPECT_FALSE(r->data);
        // A single logged request shows that no redirect was followed to another target.
        EXPECT_EQ(server_->requests().size(), 1u) << "nothing went elsewhere";
        EXPECT_FALSE(network_->hasUploadInProgress());
    }
}

// A server that trickles keeps the idle timeout from firing; the whole transfer still ends
// at the client's timeout, on the virtual clock.
TEST_F(NetworkTest, ATricklingAnswerEndsAtTheTimeout) {
    standin::Answer trickle;
    trickle.endless = true;
    trickle.chunk = 1;
    trickle.interval = 0.01;
    server_->script("*", "/trickle", trickle);
    auto r = std::make_shared<Result>();
    network_->postURL(fnd::URL::parse(server_->url(L::Http, "/trickle")), fnd::Data{'x'}, std::nullopt, false,
                      into(r));
    // Waiting for two bytes confirms that the trickle has started before the clock moves.
    ASSERT_TRUE(waitUntil([&] { return server_->bytesSent() >= 2; }));
    for (int i = 0; i < 5; ++i) {
        const uint64_t before = server_->bytesSent();
        // Each 11-second step still brings new bytes and no result, so a single idle timeout never
        // fires.
        clock_.advance(11);
        ASSERT_TRUE(waitUntil([&] { return server_->bytesSent() > before; }));
        EXPECT_EQ(r->calls, 0);
    }
    // 55 + 5.1 = 60.1 virtual seconds in all; the transfer must end with TimedOut somewhere after
    // 55 seconds and by 60.1.
    clock_.advance(5.1);
    ASSERT_TRUE(waitUntil([&] { return r->calls > 0; }));
    ASSERT_TRUE(r->error);
    EXPECT_EQ(r->error->code(), net::URLErrorTimedOut);
}
