/*
 * Tests the client's back-off arithmetic directly, then its retry, HTTP-failure and cancellation
 * paths against one standin HTTP server shared by the whole suite. Each server case scripts a
 * reply for one path, starts a task and waits while virtual time moves between the session's
 * answers, so back-off waits pass without real sleeping. It then checks how many times the
 * completion ran, how many requests the server recorded, and the fields of the error the
 * completion received.
 */
#include "ruzoduve/crash/network/ZVZRIRNetworkClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "platform/dispatch/VirtualClock.h"
#include "platform/net/testing/AnswerWait.h"
#include "ruzoduve/crash/network/ZVZNetworkResponseHandler.h"
#include "tools/standin/StandinServer.h"

namespace {

// Only the Retry-After header differs between calls. The status is always 503.
std::optional<net::Response> ZVZRIRNetworkClientTestResponse(std::optional<std::string> retryAfter) {
    net::Response response;
    response.statusCode = 503;
    if (retryAfter) response.headers.set("Retry-After", *retryAfter);
    return response;
}

// Without "Retry-After" the windows are jitter × 2^max(tries, 1); with it the server's
// value is a floor (30 s at the second try stays 30 s, not 900 s).
TEST(ZVZRIRNetworkClientTest, BackOffWindows) {
    // Worked windows: with no header and tries 0, the back-off is jitter × 2^max(0,1) = jitter ×
    // 2, so [1.8, 2.2]. "3" at try 0 beats at most 2.2 and gives exactly 3. "3" at try 3 loses to
    // at least 7.2. "0" never raises the back-off.
    struct Case {
        std::optional<std::string> retryAfter;
        int tries;
        double low, high;
    } cases[] = {{std::nullopt, 0, 1.8, 2.2},
                 {std::nullopt, 1, 1.8, 2.2},
                 {std::nullopt, 2, 3.6, 4.4},
                 {std::nullopt, 3, 7.2, 8.8},
                 {"0", 0, 1.8, 2.2},
                 {"30", 2, 30, 30},
                 {"3", 0, 3, 3},
                 {"3", 3, 7.2, 8.8}};
    auto client = ZVZRIRNetworkClient::init();
    ASSERT_TRUE(client);
    for (const auto& c : cases) {
        // 200 draws per case sample the jitter across its range, not one lucky value.
        for (int i = 0; i < 200; ++i) {
            double delay =
                client->computeDelayForResponse(ZVZRIRNetworkClientTestResponse(c.retryAfter), c.tries);
            // The 1e-6 relative slack covers the single-precision jitter bounds: 2 × float(0.9) is
            // about 1.79999995, just under 1.8, and float(1.1) lies just over 1.1.
            ASSERT_GE(delay, c.low * (1 - 1e-6)) << c.retryAfter.value_or("-") << " at " << c.tries;
            ASSERT_LE(delay, c.high * (1 + 1e-6)) << c.retryAfter.value_or("-") << " at " << c.tries;
        }
    }
    // The jitter's bounds are the single-precision 0.9 and 1.1.
    for (int i = 0; i < 1000; ++i) {
        double jitter = client->generateRandomJitter();
        ASSERT_GE(jitter, 0.8999999761581421);
        ASSERT_LE(jitter, 1.100000023841858);
    }
}

// One server for the suite: a server stopped right after it started can miss the stop.
class ZVZRIRNetworkClientServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new standin::Server; }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // The server outlives each case, so its script and recorded requests are cleared here;
    // otherwise request counts would add up across cases.
    void SetUp() override {
        server_->clearScript();
        server_->clearRequests();
    }
    // Until `done`, moving virtual time only between the session's answers.
    bool waitFor(const std::function<bool()>& done, const std::shared_ptr<net::Session>& session) {
        // Each case wraps this in ASSERT_TRUE, so a false result fails the case instead of letting
        // it read unset results.
        return net_test::waitBetweenAnswers(clock_, session, done);
    }
    dispatch::VirtualClock clock_;
    static standin::Server* server_;
};

standin::Server* ZVZRIRNetworkClientServerTest::server_ = nullptr;

// With a retry limit of 2, every attempt gets the scripted 503, so exactly limit + 1 requests go
// out before the retry-limit error.
TEST_F(ZVZRIRNetworkClientServerTest, RetriesUpToTheLimitThenReportsIt) {
    server_->script("GET", "/busy", {503, {}, "busy", 0, false, {}});
    auto client = ZVZRIRNetworkClient::init();
    // Completions run on the session's queue, not the test thread, so the counter is atomic.
    std::atomic<int> calls{0};
    std::optional<fnd::Error> error;
    std::optional<std::string> location;
    std::optional<net::Response> response;
    net::Request request(*fnd::URL::parse(server_->url(standin::Server::Listener::Http, "/busy")), 10);
    // The completion captures locals by reference, so the case must not return before waitFor has
    // seen it run.
    client->startDownloadTaskWithRequest(request, 2, [&](auto l, auto r, auto e) {
        location = l;
        response = r;
        error = e;
        calls++;
    });
    ASSERT_TRUE(waitFor([&] { return calls.load() > 0; }, client->session()));
    EXPECT_EQ(calls.load(), 1);
    // One first attempt plus two retries.
    EXPECT_EQ(server_->requests().size(), 3u);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -6);
    EXPECT_EQ(error->userInfo()["retryLimit"].integerValue(), 2);
    EXPECT_EQ(error->userInfo()[net::kURLErrorFailingURLStringKey].string(), request.url->absoluteString());
    // The retry-limit completion carries neither a file location nor the last 503 response, only
    // the error.
    EXPECT_FALSE(location);
    EXPECT_FALSE(response);
}

TEST_F(ZVZRIRNetworkClientServerTest, A404IsNotRetriedAndKeepsTheResponse) {
    server_->script("GET", "/missing", {404, {{"Content-Type", "application/json"}}, "{}", 0, false, {}});
    auto client = ZVZRIRNetworkClient::init();
    std::atomic<int> calls{0};
    std::optional<fnd::Error> error;
    bool hadLocation = false;
    std::optional<net::Response> response;
    net::Request request(*fnd::URL::parse(server_->url(standin::Server::Listener::Http, "/missing")), 10);
    client->startDownloadTaskWithRequest(request, 3, [&](auto l, auto r, auto e) {
        // Only whether a location came is kept, because the downloaded file exists only while the
        // completion runs.
        hadLocation = l.has_value();
        response = r;
        error = e;
        calls++;
    });
    ASSERT_TRUE(waitFor([&] { return calls.load() > 0; }, client->session()));
    // A 404 is a failure that is never retried, even with three retries allowed.
    EXPECT_EQ(server_->requests().size(), 1u);
    EXPECT_TRUE(hadLocation);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->statusCode, 404);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -5);
    EXPECT_EQ(error->userInfo()["status_code"].integerValue(), 404);
}

// Cancelling a task in flight ends it with the cancellation, once, and sends nothing more.
TEST_F(ZVZRIRNetworkClientServerTest, ACancelledTaskIsNotRetried) {
    // The /slow reply keeps the task in flight long enough to be cancelled.
    server_->script("GET", "/slow", {200, {}, "late", 2.0, false, {}});
    auto client = ZVZRIRNetworkClient::init();
    std::atomic<int> calls{0};
    std::optional<fnd::Error> error;
    client->startDataTaskWithRequest(
        net::Request(*fnd::URL::parse(server_->url(standin::Server::Listener::Http, "/slow")), 10), 5,
        [&](auto, auto, auto e) {
            error = e;
            calls++;
        });
    // Cancel only after the server has received the request, so the cancellation meets a task in
    // flight rather than one not yet sent.
    ASSERT_TRUE(server_->waitForRequests(1, 10));
    client->invalidateAndCancel();
    ASSERT_TRUE(waitFor([&] { return calls.load() > 0; }, client->session()));
    // Sixty virtual seconds is far past the first back-off window of at most 2.2 s. A retry
    // scheduled after the cancellation would have raised the call or request count.
    clock_.advance(60);
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), -999);
    EXPECT_EQ(server_->requests().size(), 1u);
    // An invalidated session makes no task: the completion hears -3 at once.
    std::optional<fnd::Error> noTask;
    client->startDataTaskWithRequest(net::Request(*fnd::URL::parse("http://127.0.0.1/")),
                                     [&](auto, auto, auto e) { noTask = e; });
    ASSERT_TRUE(noTask);
    EXPECT_EQ(noTask->code(), -3);
}

}  // namespace
