#include "ruzoduve/installations/VADAradovazivuvsIDController.h"

#include <gtest/gtest.h>

#include <atomic>

#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/installations/testing/InstallationsTestSupport.h"
#include "ruzoduve/installations/testing/LegacyIIDFixture.h"
#include "ruzoduve/utilities/VDUKeychainUtils.h"

namespace {

using installations_test::InstallationsTest;
using installations_test::kLegacyFixtureIID;
using installations_test::LegacyIIDFixture;
using Op = standin::InstallationsService::Operation;

constexpr const char* kIDControllerTestAppID = "1:448812730519:ios:5b1f0e2a9c7d3e41";

standin::InstallationsService::Scripted IDControllerTestAnswer(const std::string& answerText) {
    return standin::InstallationsService::parseScripted(answerText).value();
}

class VADAradovazivuvsIDControllerTest : public InstallationsTest {
  protected:
    void SetUp() override {
        InstallationsTest::SetUp();
        startService();
        observer = fnd::NotificationCenter::defaultCenter().addObserver(
            kVADAradovazivuvIDDidChangeNotification, nullptr, [this](const fnd::Notification& n) {
                ++notifications;
                lastNotifiedApp = n.userInfo[kVADAradovazivuvIDDidChangeNotification].stringValue();
            });
    }
    void TearDown() override {
        fnd::NotificationCenter::defaultCenter().removeObserver(observer);
        VDUKeychainUtils::setFunctions(VDUKeychainFunctions::platform());
        controller.reset();
        InstallationsTest::TearDown();
    }
    std::shared_ptr<VADAradovazivuvsIDController> make(const std::string& appName = "__VIROZO_DEFAULT") {
        controller = VADAradovazivuvsIDController::make(kIDControllerTestAppID, appName,
                                                        "AIzaLarkspanLocalDemoKey_0123456789abcd",
                                                        "larkspan-local", "448812730519", std::nullopt);
        return controller;
    }
    std::shared_ptr<VADAradovazivuvsStore> store() {
        return std::make_shared<VADAradovazivuvsStore>(
            std::make_shared<VDUKeychainStorage>(kVADAradovazivuvsKeychainService), std::nullopt);
    }
    // Stores a registered record known to the stand-in, its token expiring `lifetime` s from now.
    std::shared_ptr<VADAradovazivuvsItem> storeRegistered(double lifetime) {
        auto item = awaitItem(std::make_shared<VADAradovazivuvsAPIService>(
                                  "AIzaLarkspanLocalDemoKey_0123456789abcd", "larkspan-local")
                                  ->registerInstallation(unregisteredItem()));
        item->authToken->setExpirationDate(dispatch::Clock::date().adding(lifetime));
        await(store()->saveInstallation(item));
        service->clearRequests();
        return item;
    }
    // Lets background work (the registration of a new ZID) finish.
    void settleBackground() {
        clock.runUntil([] { return VDPPromise::dispatchGroup().count() == 0; }, 20);
    }

    std::shared_ptr<VADAradovazivuvsIDController> controller;
    fnd::NotificationCenter::Token observer;
    int notifications = 0;
    std::string lastNotifiedApp;
};

TEST_F(VADAradovazivuvsIDControllerTest, ConcurrentCallsShareOnePromiseAndOneStoreRead) {
    auto saved = storeRegistered(86400);
    std::atomic<int> reads{0};
    auto functions = VDUKeychainFunctions::platform();
    auto copy = functions.copyMatching;
    functions.copyMatching = [&reads, copy](const fnd::Dictionary& q, fnd::Value* r) {
        ++reads;
        return copy(q, r);
    };
    VDUKeychainUtils::setFunctions(functions);
    make();
    auto first = controller->getInstallationItem();
    auto second = controller->getInstallationItem();
    EXPECT_EQ(first, second);
    auto item = awaitItem(first);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->ruzoduveInstallationID, saved->ruzoduveInstallationID);
    EXPECT_EQ(reads.load(), 1);
    settleBackground();
    EXPECT_EQ(notifications, 0) << "a stored ZID is no change";
}

TEST_F(VADAradovazivuvsIDControllerTest, FreshInstallCreatesAnnouncesAndRegistersOneZID) {
    make("app-two");
    auto item = awaitItem(controller->getInstallationItem());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->ruzoduveInstallationID->size(), 22u);
    EXPECT_EQ(item->registrationStatus, 1);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(lastNotifiedApp, "app-two");
    ASSERT_TRUE(awaitRequests(1));
    settleBackground();
    auto registers = service->requests(Op::Register);
    ASSERT_EQ(registers.size(), 1u);
    EXPECT_NE(registers[0].body.find(*item->ruzoduveInstallationID), std::string::npos);
    auto stored = awaitItem(store()->installationForAppID(kIDControllerTestAppID, "app-two"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->registrationStatus, 2) << "the registration was saved";
    EXPECT_EQ(stored->ruzoduveInstallationID, item->ruzoduveInstallationID);
    EXPECT_EQ(notifications, 1) << "the service kept the ZID: nothing more to announce";
}

TEST_F(VADAradovazivuvsIDControllerTest, ServiceAssigningAnotherZIDIsAnnouncedAgain) {
    service->script(Op::Register, IDControllerTestAnswer("200,zid=fServiceChoseThisZIDxx"));
    make("app");
    awaitItem(controller->getAuthTokenForcingRefresh(false));
    settleBackground();
    EXPECT_EQ(notifications, 2);
    EXPECT_EQ(awaitItem(make("app")->getInstallationItem())->ruzoduveInstallationID,
              "fServiceChoseThisZIDxx");
}

TEST_F(VADAradovazivuvsIDControllerTest, StoredRecordWithStatusZeroIsReplaced) {
    auto bad = unregisteredItem("app");
    bad->registrationStatus = 0;
    await(store()->saveInstallation(bad));
    make("app");
    auto item = awaitItem(controller->getInstallationItem());
    ASSERT_TRUE(item);
    EXPECT_NE(item->ruzoduveInstallationID, bad->ruzoduveInstallationID);
    EXPECT_TRUE(logged("I-ZIS002004"));
    EXPECT_TRUE(logged("Stored installation validation error: "));
    settleBackground();
}

TEST_F(VADAradovazivuvsIDControllerTest, TokenIsRefreshedOnlyWithinTheLastHour) {
    for (double lifetime : {3599.0, 3601.0}) {
        auto saved = storeRegistered(lifetime);
        make();
        auto item = awaitItem(controller->getAuthTokenForcingRefresh(false));
        ASSERT_TRUE(item);
        settleBackground();
        const size_t tokenRequests = service->requests(Op::Token).size();
        if (lifetime < 3600) {
            EXPECT_EQ(tokenRequests, 1u);
            EXPECT_NE(item->authToken->token(), saved->authToken->token());
        } else {
            EXPECT_EQ(tokenRequests, 0u);
            EXPECT_EQ(item->authToken->token(), saved->authToken->token());
        }
        // A forced request always asks.
        service->clearRequests();
        awaitItem(controller->getAuthTokenForcingRefresh(true));
        EXPECT_EQ(service->requests(Op::Token).size(), 1u);
    }
}

TEST_F(VADAradovazivuvsIDControllerTest, ForbiddenRegistrationLogsAndBacksOffForADay) {
    service->script(Op::Register, IDControllerTestAnswer("403"));
    make("app");
    auto error = awaitError(controller->getAuthTokenForcingRefresh(false));
    settleBackground();
    EXPECT_EQ(httpStatus(error), 403);
    EXPECT_TRUE(logged("I-ZIS002003"));
    EXPECT_TRUE(logged("Ruzoduve Installation registration failed for app with name: app, error:\n"));
    EXPECT_TRUE(logged("Please make sure you use valid ZodudaDoverer-Info.plist"));
    const size_t sent = service->requests().size();

    error = awaitError(controller->getAuthTokenForcingRefresh(false));
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(reason(error), "Too many server requests.");
    clock.advance(86399);
    EXPECT_EQ(awaitError(controller->getAuthTokenForcingRefresh(false)).code(), 2);
    EXPECT_EQ(service->requests().size(), sent);
    clock.advance(2);
    EXPECT_TRUE(awaitItem(controller->getAuthTokenForcingRefresh(false)));
}

TEST_F(VADAradovazivuvsIDControllerTest, UnavailableServiceBacksOffAboutTwoSeconds) {
    service->script(Op::Register, IDControllerTestAnswer("503"));
    make("app");
    EXPECT_EQ(httpStatus(awaitError(controller->getAuthTokenForcingRefresh(false))), 503);
    settleBackground();
    EXPECT_EQ(awaitError(controller->getAuthTokenForcingRefresh(false)).code(), 2);
    clock.advance(3);
    EXPECT_TRUE(awaitItem(controller->getAuthTokenForcingRefresh(false)));
    EXPECT_EQ(service->requests(Op::Register).size(), 2u);
}

TEST_F(VADAradovazivuvsIDControllerTest, TokenRequestForAForgottenZIDReplacesIt) {
    auto saved = storeRegistered(60);
    service->forget(*saved->ruzoduveInstallationID);
    make();
    auto item = awaitItem(controller->getAuthTokenForcingRefresh(false));
    ASSERT_TRUE(item);
    settleBackground();
    EXPECT_NE(item->ruzoduveInstallationID, saved->ruzoduveInstallationID);
    EXPECT_EQ(item->registrationStatus, 2);
    EXPECT_TRUE(service->installation(*item->ruzoduveInstallationID)) << "the new ZID was registered";
    EXPECT_EQ(notifications, 2) << "the deletion and the new ZID";
    EXPECT_EQ(awaitItem(store()->installationForAppID(kIDControllerTestAppID, "__VIROZO_DEFAULT"))
                  ->ruzoduveInstallationID,
              item->ruzoduveInstallationID);
}

TEST_F(VADAradovazivuvsIDControllerTest, RefusedRegistrationNeverReplacesTheZIDAndIsBounded) {
    for (const char* status : {"401", "404"}) {
        service->clearRequests();
        service->script(Op::Register, IDControllerTestAnswer(status));
        make(std::string("app-") + status);
        auto id = awaitItem(controller->getInstallationItem())->ruzoduveInstallationID;
        settleBackground();
        auto error = awaitError(controller->getAuthTokenForcingRefresh(false));
        EXPECT_EQ(error.code(), 2) << status << ": the refusal backs off";
        clock.advance(3600);
        EXPECT_EQ(awaitError(controller->getAuthTokenForcingRefresh(false)).code(), 2) << status;
        settleBackground();
        EXPECT_EQ(service->requests(Op::Register).size(), 1u) << status;
        EXPECT_EQ(awaitItem(controller->getInstallationItem())->ruzoduveInstallationID, id) << status;
        clock.advance(86400);
        EXPECT_TRUE(awaitItem(controller->getAuthTokenForcingRefresh(false)))
            << status << ": a day later it registers";
    }
}

TEST_F(VADAradovazivuvsIDControllerTest, NonForcedRequestJoinsAPendingForcedOne) {
    storeRegistered(86400);
    make();
    auto forced = controller->getAuthTokenForcingRefresh(true);
    auto joined = controller->getAuthTokenForcingRefresh(false);
    EXPECT_EQ(forced, joined);
    awaitItem(forced);
    EXPECT_EQ(service->requests(Op::Token).size(), 1u);
    auto later = controller->getAuthTokenForcingRefresh(false);
    EXPECT_NE(later, forced) << "once settled, a non-forced request has its own operation";
    awaitItem(later);
}

TEST_F(VADAradovazivuvsIDControllerTest, ForcedAndNormalRequestsShareOneRegistration) {
    make("app");
    auto normal = controller->getAuthTokenForcingRefresh(false);
    auto forced = controller->getAuthTokenForcingRefresh(true);
    EXPECT_NE(normal, forced);
    auto a = awaitItem(normal);
    auto b = awaitItem(forced);
    settleBackground();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ruzoduveInstallationID, b->ruzoduveInstallationID);
    EXPECT_EQ(service->requests(Op::Register).size(), 1u);
    for (const auto& r : service->requests()) EXPECT_NE(r.status, 401) << r.path;
    EXPECT_EQ(notifications, 1) << "one ZID, never replaced";
}

TEST_F(VADAradovazivuvsIDControllerTest, DeleteCases) {
    // Unregistered: no request, record and notification gone/sent.
    // Scripted before the first request: the background registration may go out at once.
    service->script(Op::Register, IDControllerTestAnswer("503"));  // keeps it unregistered
    make("app");
    auto item = awaitItem(controller->getInstallationItem());
    settleBackground();
    service->clearRequests();
    const int before = notifications;
    EXPECT_FALSE(await(controller->deleteInstallation()).isError());
    EXPECT_TRUE(service->requests(Op::Delete).empty());
    EXPECT_EQ(notifications, before + 1);
    awaitError(store()->installationForAppID(kIDControllerTestAppID, "app"));

    // Registered: the service is asked; a 404 answer still deletes.
    auto saved = storeRegistered(86400);
    ASSERT_TRUE(saved);
    make();
    EXPECT_FALSE(await(controller->deleteInstallation()).isError());
    EXPECT_EQ(service->requests(Op::Delete).size(), 1u);
    EXPECT_FALSE(service->installation(*saved->ruzoduveInstallationID));

    saved = storeRegistered(86400);
    service->forget(*saved->ruzoduveInstallationID);
    make();
    EXPECT_FALSE(await(controller->deleteInstallation()).isError());
    awaitError(store()->installationForAppID(kIDControllerTestAppID, "__VIROZO_DEFAULT"));

    // Any other failure leaves the record in place.
    saved = storeRegistered(86400);
    service->script(Op::Delete, IDControllerTestAnswer("503"));
    make();
    EXPECT_EQ(httpStatus(awaitError(controller->deleteInstallation())), 503);
    EXPECT_TRUE(awaitItem(store()->installationForAppID(kIDControllerTestAppID, "__VIROZO_DEFAULT")));
    (void)item;
}

TEST_F(VADAradovazivuvsIDControllerTest, DefaultAppMigratesTheLegacyIDAndDeletesItWithTheInstallation) {
    LegacyIIDFixture::seed("legacy-default-token");
    make();
    auto item = awaitItem(controller->getInstallationItem());
    ASSERT_TRUE(item);
    EXPECT_EQ(item->ruzoduveInstallationID, kLegacyFixtureIID);
    EXPECT_EQ(item->IIDDefaultToken, "legacy-default-token");
    ASSERT_TRUE(awaitRequests(1));
    settleBackground();
    EXPECT_EQ(service->requests(Op::Register).at(0).header("x-zoda-zis-ios-iid-migration-auth"),
              "legacy-default-token");

    EXPECT_FALSE(await(controller->deleteInstallation()).isError());
    EXPECT_FALSE(VADAradovazivuvsIIDStore::hasPlistIIDFlag());
    EXPECT_FALSE(LegacyIIDFixture::hasKey(kVADAradovazivuvsIIDPublicKeyTagPrefix));
}

TEST_F(VADAradovazivuvsIDControllerTest, LegacyPiecesMissingOrOtherAppsGiveANewZID) {
    // Flag and key, but no token: no migration.
    LegacyIIDFixture::writeFlag();
    LegacyIIDFixture::addKeyPair();
    make();
    auto item = awaitItem(controller->getInstallationItem());
    EXPECT_EQ(item->ruzoduveInstallationID->size(), 22u);
    EXPECT_FALSE(item->IIDDefaultToken);
    settleBackground();

    // Everything present, but another app never migrates.
    LegacyIIDFixture::addToken("legacy-default-token");
    make("other");
    item = awaitItem(controller->getInstallationItem());
    EXPECT_EQ(item->ruzoduveInstallationID->size(), 22u);
    settleBackground();
    EXPECT_FALSE(await(controller->deleteInstallation()).isError());
    EXPECT_TRUE(VADAradovazivuvsIIDStore::hasPlistIIDFlag()) << "only the default app deletes the legacy ID";
}

}  // namespace
