#include "ruzoduve/installations/VADAradovazivuvsAPIService.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/foundation/Json.h"
#include "platform/foundation/KeyedArchiver.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/installations/VADAradovazivuvsHTTPError.h"
#include "ruzoduve/installations/testing/InstallationsTestSupport.h"
#include "tools/standin/StandinServer.h"

namespace {

using installations_test::InstallationsTest;
using Op = standin::InstallationsService::Operation;
using Scripted = standin::InstallationsService::Scripted;

// Scripted answers in the form the installations-service program takes them.
Scripted APIServiceTestAnswer(const std::string& answerText) {
    auto answer = standin::InstallationsService::parseScripted(answerText);
    EXPECT_TRUE(answer) << answerText;
    return answer.value_or(Scripted{});
}

class VADAradovazivuvsAPIServiceTest : public InstallationsTest {
  protected:
    void SetUp() override {
        InstallationsTest::SetUp();
        standin::InstallationsService::Options options;
        options.apiKey = "AIzaLarkspanLocalDemoKey_0123456789abcd";
        options.bundleID = "org.larkspan.player";
        options.projectID = "larkspan-local";
        startService(options);
        api = std::make_shared<VADAradovazivuvsAPIService>("AIzaLarkspanLocalDemoKey_0123456789abcd",
                                                           "larkspan-local");
    }
    std::shared_ptr<VADAradovazivuvsItem> registered() {
        auto item = awaitItem(api->registerInstallation(unregisteredItem()));
        service->clearRequests();
        return item;
    }
    static std::vector<std::string> names(const net::HeaderFields& headers) {
        std::vector<std::string> out;
        for (const auto& [name, value] : headers) out.push_back(name);
        return out;
    }
    static fnd::Value json(const std::string& text) {
        auto v = fnd::json::parse(text);
        return v ? *v : fnd::Value();
    }
    // Answers outside 2xx the client has handled: it logs each as it handles it.
    size_t unexpectedAnswers() {
        VDULoggerWaitForWrites();
        return log_.count("I-ZIS001004");
    }
    std::shared_ptr<VADAradovazivuvsAPIService> api;
};

TEST_F(VADAradovazivuvsAPIServiceTest, RequestsCarryTheirHeadersInOrder) {
    auto item = unregisteredItem();
    item->refreshToken = "rt";
    struct Case {
        const char* name;
        VDPPromise::Ptr request;
        std::vector<std::string> headers;
        const char* method;
    } cases[] = {
        {"register",
         api->registerRequestWithInstallation(item),
         {"X-Zoda-Api-Key", "X-Ios-Bundle-Identifier", "Content-Type", "X-ruzoduve-client",
          "X-ruzoduve-client-log-type"},
         "POST"},
        {"token",
         api->authTokenRequestWithInstallation(item),
         {"X-Zoda-Api-Key", "X-Ios-Bundle-Identifier", "Content-Type", "Authorization", "X-ruzoduve-client",
          "X-ruzoduve-client-log-type"},
         "POST"},
        {"delete",
         api->deleteInstallationRequestWithInstallation(item),
         {"X-Zoda-Api-Key", "X-Ios-Bundle-Identifier", "Content-Type", "Authorization", "X-ruzoduve-client",
          "X-ruzoduve-client-log-type"},
         "DELETE"},
    };
    for (auto& c : cases) {
        auto r = await(c.request);
        auto request = r.objectAs<VADAradovazivuvsAPIService::URLRequest>();
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(names(request->request.headers), c.headers) << c.name;
        EXPECT_EQ(request->request.method, c.method);
        EXPECT_EQ(request->request.headers.value("Content-Type"), "application/json");
    }
    // The legacy token is the register request's own header, set last.
    item->IIDDefaultToken = "legacy-token";
    auto migrated =
        await(api->registerRequestWithInstallation(item)).objectAs<VADAradovazivuvsAPIService::URLRequest>();
    ASSERT_TRUE(migrated);
    EXPECT_EQ(names(migrated->request.headers).back(), "x-zoda-zis-ios-iid-migration-auth");
    EXPECT_EQ(migrated->request.headers.value("x-zoda-zis-ios-iid-migration-auth"), "legacy-token");
}

TEST_F(VADAradovazivuvsAPIServiceTest, RegisterTokenAndDeleteReachTheServiceWithTheirPathsAndBodies) {
    auto item = unregisteredItem();
    const std::string zid = *item->ruzoduveInstallationID;
    auto reg = awaitItem(api->registerInstallation(item));
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->registrationStatus, 2);
    EXPECT_EQ(reg->ruzoduveInstallationID, zid) << "the stand-in keeps the ZID it was sent";

    auto refreshed = awaitItem(api->refreshAuthTokenForInstallation(reg));
    ASSERT_TRUE(refreshed);
    EXPECT_NE(refreshed->authToken->token(), reg->authToken->token());
    EXPECT_EQ(refreshed->refreshToken, reg->refreshToken);
    EXPECT_TRUE(awaitItem(api->deleteInstallation(refreshed)));
    EXPECT_FALSE(service->installation(zid));

    auto requests = service->requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_TRUE(r.problems.empty()) << r.path << ": " << r.problems.front();
    EXPECT_EQ(requests[0].path, "/v1/accounts/larkspan-local/installations/");
    EXPECT_EQ(requests[1].path, "/v1/accounts/larkspan-local/installations/" + zid + "/authTokens:issue");
    EXPECT_EQ(requests[2].path, "/v1/accounts/larkspan-local/installations/" + zid + "/");
    EXPECT_EQ(requests[2].method, "DELETE");

    EXPECT_EQ(requests[0].body,
              "{\"zid\":\"" + zid +
                  "\",\"authVersion\":\"ZIS_v2\",\"appId\":\"1:448812730519:ios:5b1f0e2a9c7d3e41\","
                  "\"sdkVersion\":\"i:8.1.0\"}");
    EXPECT_EQ(requests[1].body, R"({"installation":{"sdkVersion":"i:8.1.0"}})");
    EXPECT_EQ(requests[2].body, "{}");

    EXPECT_FALSE(requests[0].hasHeader("Authorization")) << "no Authorization on register";
    EXPECT_FALSE(requests[0].hasHeader("x-zoda-zis-ios-iid-migration-auth")) << "no legacy token, no header";
    EXPECT_EQ(requests[1].header("Authorization"), "ZIS_v2 " + *reg->refreshToken);
    EXPECT_EQ(requests[2].header("Authorization"), "ZIS_v2 " + *reg->refreshToken);
    EXPECT_EQ(requests[0].header("X-ruzoduve-client"), VIROzo::ruzoduveUserAgent());
}

TEST_F(VADAradovazivuvsAPIServiceTest, LegacyTokenTravelsOnlyWithRegistration) {
    auto item = unregisteredItem();
    item->IIDDefaultToken = "legacy-default-token";
    ASSERT_TRUE(awaitItem(api->registerInstallation(item)));
    auto r = service->requests(Op::Register).at(0);
    EXPECT_EQ(r.header("x-zoda-zis-ios-iid-migration-auth"), "legacy-default-token");
    EXPECT_EQ(service->installation(*item->ruzoduveInstallationID)->migrationToken, "legacy-default-token");
}

TEST_F(VADAradovazivuvsAPIServiceTest, AServerError500IsTriedOnceMoreASecondLater) {
    auto reg = registered();
    // The 500 reaches the client over the network in real time, some while after the
    // service has logged the request; handling it sets the retry's timer a second ahead.
    // Time may only move on once the client has handled the answer, or the retry's timer
    // would be set after the move and never fire. That the earliest deadline is a second
    // away does not show it: any other work of the process (a settings flush, another
    // delay) can have a deadline there too, and moving past it first loses the retry. The
    // client's own line about the answer does: it is logged as the answer is handled, and
    // once the process has settled after it, the retry's timer is set.
    auto answersHandled = [&](size_t count) {
        return clock.runUntil([&] { return unexpectedAnswers() >= count; });
    };
    // 500 then 2xx: fulfils, and the second attempt waits for the dispatch clock.
    service->script(Op::Token, APIServiceTestAnswer("500"));
    size_t handled = unexpectedAnswers();
    auto promise = api->refreshAuthTokenForInstallation(reg);
    ASSERT_TRUE(answersHandled(++handled)) << "the client never handled the 500";
    const double retryAt = clock.now() + 1.0;
    EXPECT_LE(clock.nextDeadline(), retryAt) << "no retry a second after the 500";
    clock.advanceTo(retryAt - 0.001);
    EXPECT_EQ(service->requests().size(), 1u) << "no second attempt before a second passed";
    EXPECT_TRUE(promise->isPending());
    clock.advanceTo(retryAt);
    EXPECT_TRUE(awaitItem(promise));
    EXPECT_EQ(service->requests().size(), 2u);

    // 500 twice: rejects with the second answer.
    service->clearRequests();
    service->script(Op::Token, APIServiceTestAnswer("500"));
    service->script(Op::Token, APIServiceTestAnswer("500"));
    handled = unexpectedAnswers();
    promise = api->refreshAuthTokenForInstallation(reg);
    ASSERT_TRUE(answersHandled(++handled)) << "the client never handled the first 500";
    clock.advance(1.0);
    auto error = awaitError(promise);
    EXPECT_EQ(httpStatus(error), 500);
    EXPECT_EQ(service->requests().size(), 2u);
    EXPECT_NE(reason(error).find("HTTP status code: 500"), std::string::npos) << reason(error);

    // 503: not tried again.
    service->clearRequests();
    service->script(Op::Token, APIServiceTestAnswer("503"));
    error = awaitError(api->refreshAuthTokenForInstallation(reg));
    EXPECT_EQ(httpStatus(error), 503);
    clock.advance(2.0);
    EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(VADAradovazivuvsAPIServiceTest, FailedStatusIsAnHTTPErrorWithCodeZero) {
    auto reg = registered();
    service->forget(*reg->ruzoduveInstallationID);
    auto error = awaitError(api->refreshAuthTokenForInstallation(reg));
    EXPECT_EQ(error.domain(), "com.ruzoduve.installations");
    EXPECT_EQ(error.code(), 0);
    EXPECT_EQ(httpStatus(error), 404);
    EXPECT_TRUE(VADAradovazivuvsErrorUtil::isAPIError(error, 404));
    auto http = VADAradovazivuvsHTTPError::from(error);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->HTTPResponse().url.absoluteString(),
              service->baseURL() + "/v1/accounts/larkspan-local/installations/" +
                  *reg->ruzoduveInstallationID + "/authTokens:issue");
    EXPECT_EQ(reason(error).rfind("The server responded with an error: \n - URL: ", 0), 0u) << reason(error);
}

// The HTTP error keeps the whole answer (header fields too) for code that asks for it, shows
// callers listing its user info only the failure reason and the description, and survives a
// copy of the error and a keyed archive.
TEST_F(VADAradovazivuvsAPIServiceTest, HTTPErrorKeepsTheWholeAnswerOutsideItsUserInfo) {
    auto reg = registered();
    service->forget(*reg->ruzoduveInstallationID);
    const fnd::Error error = awaitError(api->refreshAuthTokenForInstallation(reg));
    std::vector<std::string> keys;
    for (const auto& [key, value] : error.userInfo()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{fnd::kErrorDescriptionKey, fnd::kErrorFailureReasonKey}));

    const fnd::Error copied = error;
    auto http = VADAradovazivuvsHTTPError::from(copied);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->HTTPResponse().statusCode, 404);
    EXPECT_EQ(http->HTTPResponse().headers.value("Content-Type"), "application/json");
    EXPECT_FALSE(http->data().empty());
    EXPECT_EQ(http->error().userInfo()[fnd::kErrorFailureReasonKey].string(), reason(error));

    auto archive = fnd::KeyedArchiver::archivedData(*http);
    ASSERT_TRUE(archive) << archive.error().description();
    auto decoded = VADAradovazivuvsHTTPError::unarchive(*archive);
    ASSERT_TRUE(decoded) << decoded.error().description();
    EXPECT_EQ((*decoded)->HTTPResponse().url.absoluteString(), http->HTTPResponse().url.absoluteString());
    EXPECT_EQ((*decoded)->HTTPResponse().statusCode, 404);
    EXPECT_EQ((*decoded)->HTTPResponse().headers, http->HTTPResponse().headers);
    EXPECT_EQ((*decoded)->data(), http->data());
    EXPECT_TRUE(VADAradovazivuvsErrorUtil::isAPIError((*decoded)->error(), 404));
}

// An error with the same domain and texts but made elsewhere is no HTTP error, and an
// archive of the class without its response decodes to nothing.
TEST_F(VADAradovazivuvsAPIServiceTest, HTTPErrorIsOnlyWhatMakeMade) {
    net::Response response;
    response.url = *fnd::URL::parse("https://installations.example/v1/x");
    response.statusCode = 500;
    const fnd::Data body{'n', 'o'};
    const fnd::Error made = VADAradovazivuvsHTTPError::make(response, body);
    const fnd::Error lookalike(made.domain(), made.code(), made.userInfo());
    EXPECT_TRUE(VADAradovazivuvsHTTPError::from(made));
    EXPECT_FALSE(VADAradovazivuvsHTTPError::from(lookalike));
    EXPECT_FALSE(VADAradovazivuvsErrorUtil::isAPIError(lookalike, 500));

    struct WithoutResponse : fnd::SecureCoding {
        std::string className() const override { return VADAradovazivuvsHTTPError::kClassName; }
        void encode(fnd::KeyedArchiver& archiver) const override { archiver.encodeData("data", {'x'}); }
    };
    auto archive = fnd::KeyedArchiver::archivedData(WithoutResponse());
    ASSERT_TRUE(archive);
    EXPECT_FALSE(VADAradovazivuvsHTTPError::unarchive(*archive));
}

TEST_F(VADAradovazivuvsAPIServiceTest, RegistrationAnswersWithAndWithoutZIDAndMissingFields) {
    auto item = unregisteredItem();
    service->script(Op::Register, APIServiceTestAnswer("200,zid=fAnotherZIDfromService"));
    auto other = awaitItem(api->registerInstallation(item));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->ruzoduveInstallationID, "fAnotherZIDfromService");

    service->script(Op::Register, APIServiceTestAnswer("200,omit=zid"));
    auto same = awaitItem(api->registerInstallation(item));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->ruzoduveInstallationID, item->ruzoduveInstallationID);

    struct Case {
        Op op;
        Scripted answer;
        const char* reason;
    } cases[] = {
        {Op::Register, APIServiceTestAnswer("200,omit=refreshToken"),
         "A required response field with name refreshToken is missing"},
        {Op::Register, APIServiceTestAnswer("200,omit=authToken"),
         "A required response field with name authToken is missing"},
        {Op::Register, APIServiceTestAnswer("200,omit=token"),
         "A required response field with name authToken.token is missing"},
        {Op::Register, APIServiceTestAnswer("200,omit=expiresIn"),
         "A required response field with name authToken.expiresIn is missing"},
        {Op::Register, APIServiceTestAnswer("200,malformed"), "Failed to serialize JSON data."},
        {Op::Token, APIServiceTestAnswer("200,omit=token"),
         "A required response field with name authToken.token is missing"},
        {Op::Token, APIServiceTestAnswer("200,omit=expiresIn"),
         "A required response field with name authToken.expiresIn is missing"},
        {Op::Token, APIServiceTestAnswer("200,malformed"), "Failed to serialize JSON data."},
    };
    auto reg = registered();
    for (auto& c : cases) {
        service->script(c.op, c.answer);
        auto error = awaitError(c.op == Op::Register ? api->registerInstallation(unregisteredItem())
                                                     : api->refreshAuthTokenForInstallation(reg));
        EXPECT_EQ(reason(error), c.reason);
        EXPECT_EQ(error.code(), 0);
    }
}

TEST_F(VADAradovazivuvsAPIServiceTest, ExpiresInWithAndWithoutUnitGiveTheSameLifetime) {
    auto reg = registered();
    for (const char* text : {"3600s", "3600"}) {
        service->script(Op::Token, APIServiceTestAnswer(std::string("200,expiresIn=") + text));
        const fnd::Date before = dispatch::Clock::date();
        auto refreshed = awaitItem(api->refreshAuthTokenForInstallation(reg));
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(refreshed->authToken->expirationDate()->secondsSince(before), 3600.0) << text;
    }
}

// An answer cannot make its token live for ever: the lifetime is kept to 30 days, so the
// token is refreshed by then and a later answer replaces it.
TEST_F(VADAradovazivuvsAPIServiceTest, AHugeLifetimeCannotPinTheToken) {
    auto reg = registered();
    for (const char* text : {"1e308s", "315360000s"}) {
        service->script(Op::Token, APIServiceTestAnswer(std::string("200,expiresIn=") + text));
        const fnd::Date before = dispatch::Clock::date();
        auto refreshed = awaitItem(api->refreshAuthTokenForInstallation(reg));
        ASSERT_TRUE(refreshed);
        EXPECT_EQ(refreshed->authToken->expirationDate()->secondsSince(before), 30 * 24 * 3600.0) << text;
    }
}

TEST_F(VADAradovazivuvsAPIServiceTest, InvalidRecordOrBodyIsRefusedBeforeAnythingIsSent) {
    auto invalid = std::make_shared<VADAradovazivuvsItem>("1:1:ios:1", "app");
    auto error = awaitError(api->registerInstallation(invalid));
    EXPECT_EQ(reason(error).rfind("VADAradovazivuvsItem validation errors: ", 0), 0u);

    // An app ID that is no UTF-8 cannot be written as JSON: refused, not sent empty.
    auto item = std::make_shared<VADAradovazivuvsItem>("1:1:ios:\xff\xfe", "app");
    item->ruzoduveInstallationID = VADAradovazivuvsItem::generateZID();
    item->registrationStatus = 1;
    error = awaitError(api->registerInstallation(item));
    EXPECT_EQ(reason(error), "Failed to serialize JSON data.");
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(VADAradovazivuvsAPIServiceTest, TransportErrorsComeUnchanged) {
    service->stop();
    auto error = awaitError(api->registerInstallation(unregisteredItem()));
    EXPECT_EQ(error.domain(), net::kURLErrorDomain);
}

}  // namespace

namespace {

std::string APIServiceTestRegisterAnswer(const std::string& zid, const std::string& refresh,
                                         const std::string& token) {
    return R"({"name":"n","zid":")" + zid + R"(","refreshToken":")" + refresh +
           R"(","authToken":{"token":")" + token + R"(","expiresIn":"3600s"}})";
}

}  // namespace

// Answers with tokens or identifiers too long to keep (or to send back as Authorization)
// are malformed; a redirect to another origin carries no API key; an answer too large to
// take fails the request.
TEST_F(VADAradovazivuvsAPIServiceTest, HostileAnswersAreRefusedAndKeysStayHome) {
    standin::Server hostile;
    setenv(kVADAradovazivuvsServiceURLEnvironmentKey,
           hostile.url(standin::Server::Listener::Http, "").c_str(), 1);
    const std::string path = "/v1/accounts/larkspan-local/installations/";
    const std::string longToken(VADAradovazivuvsItem::kMaximumTokenLength + 1, 't');
    const std::string longZID(VADAradovazivuvsItem::kMaximumIdentifierLength + 1, 'f');
    auto json = [](std::string body) {
        standin::Answer a;
        a.headers = {{"Content-Type", "application/json"}};
        a.body = std::move(body);
        return a;
    };
    struct Case {
        const char* name;
        standin::Answer answer;
        std::string reason;  // empty: a transport error
    };
    standin::Answer huge = json("");
    huge.length = uint64_t(40) << 20;
    const std::vector<Case> cases = {
        {"a refresh token of 4 kB and one", json(APIServiceTestRegisterAnswer("fZID", longToken, "t")),
         "The response field with name refreshToken is longer than 4096 characters"},
        {"an auth token of 4 kB and one", json(APIServiceTestRegisterAnswer("fZID", "r", longToken)),
         "The response field with name authToken.token is longer than 4096 characters"},
        {"a long ZID", json(APIServiceTestRegisterAnswer(longZID, "r", "t")),
         "The response field with name zid is longer than 256 characters"},
        {"a 40 MB answer", huge, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hostile.script("POST", path, c.answer);
        auto error = awaitError(api->registerInstallation(unregisteredItem()));
        if (c.reason.empty()) {
            EXPECT_EQ(error.domain(), net::kURLErrorDomain);
        } else {
            EXPECT_EQ(reason(error), c.reason);
        }
    }
    // Tokens at the limit are kept.
    const std::string atLimit(VADAradovazivuvsItem::kMaximumTokenLength, 'k');
    hostile.script("POST", path, json(APIServiceTestRegisterAnswer("fZID", atLimit, atLimit)));
    auto item = awaitItem(api->registerInstallation(unregisteredItem()));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->refreshToken, atLimit);

    // 307 to another origin: the body goes on, the key does not.
    standin::Answer moved;
    moved.status = 307;
    moved.location =
        "http://localhost:" + std::to_string(hostile.port(standin::Server::Listener::Http)) + "/other";
    hostile.script("POST", path, moved);
    hostile.script("POST", "/other", json(APIServiceTestRegisterAnswer("fZID", "r", "t")));
    hostile.clearRequests();
    awaitItem(api->registerInstallation(unregisteredItem()));
    auto logged = hostile.requests();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_FALSE(logged[0].header("X-Zoda-Api-Key").empty());
    EXPECT_TRUE(logged[1].header("X-Zoda-Api-Key").empty());
    EXPECT_TRUE(logged[1].header("X-Ios-Bundle-Identifier").empty());
    EXPECT_FALSE(logged[1].body.empty());
    setenv(kVADAradovazivuvsServiceURLEnvironmentKey, service->baseURL().c_str(), 1);
}
