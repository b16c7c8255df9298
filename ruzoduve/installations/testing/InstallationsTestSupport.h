#pragma once
// Test support for the installations client: the core's per-test bundle and sandbox, the
// virtual clock, the installations stand-in service (on demand), and waiting for promises
// and main-queue completions without blocking the main queue.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/dispatch/VirtualClock.h"
#include "ruzoduve/core/CoreTestSupport.h"
#include "ruzoduve/installations/VADAradovazivuvsAPIService.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/installations/VADAradovazivuvsItem.h"
#include "ruzoduve/promises/VDPPromise.h"
#include "tools/installations-service/InstallationsService.h"

namespace installations_test {

class InstallationsTest : public ruzoduve_test::CoreTest {
  protected:
    void SetUp() override {
        ruzoduve_test::CoreTest::SetUp();
        VADAradovazivuvsStoredItem::registerCodingClasses();
    }
    void TearDown() override {
        // Promise work still queued must not outlive the sandbox it writes to.
        clock.runUntil([] { return VDPPromise::dispatchGroup().count() == 0; }, 10);
        if (service) {
            service->stop();
            unsetenv(kVADAradovazivuvsServiceURLEnvironmentKey);
        }
        ruzoduve_test::CoreTest::TearDown();
    }

    // Starts the stand-in and points the SDK at it.
    standin::InstallationsService& startService(standin::InstallationsService::Options options = {}) {
        service = std::make_unique<standin::InstallationsService>(std::move(options));
        setenv(kVADAradovazivuvsServiceURLEnvironmentKey, service->baseURL().c_str(), 1);
        return *service;
    }

    // Settles the promise (network answers come in real time, bounded) and answers its
    // value, or its error as the resolution. The bound only ends a failing run: under the
    // sanitizers on a loaded machine an answer and its retry have taken over 20 s.
    VDPResolution await(const VDPPromise::Ptr& promise, double realSeconds = 60) {
        EXPECT_TRUE(clock.runUntil([&] { return !promise->isPending(); }, realSeconds))
            << "the promise never settled";
        clock.runUntilIdle();
        return promise->isRejected() ? VDPResolution(promise->error()) : promise->value();
    }
    std::shared_ptr<VADAradovazivuvsItem> awaitItem(const VDPPromise::Ptr& promise) {
        auto r = await(promise);
        EXPECT_FALSE(r.isError()) << r.description();
        return r.objectAs<VADAradovazivuvsItem>();
    }
    fnd::Error awaitError(const VDPPromise::Ptr& promise) {
        auto r = await(promise);
        EXPECT_TRUE(r.isError()) << "fulfilled: " << r.description();
        return r.error();
    }
    // Promise chains continue on the main queue: keep it running while the requests come.
    bool awaitRequests(size_t count, double realSeconds = 60) {
        return clock.runUntil([&] { return service->requests().size() >= count; }, realSeconds);
    }
    static std::string reason(const fnd::Error& error) {
        const fnd::Value& r = error.userInfo()[fnd::kErrorFailureReasonKey];
        return r.isString() ? r.string() : std::string();
    }
    static std::optional<int> httpStatus(const fnd::Error& error);

    std::shared_ptr<VADAradovazivuvsItem> unregisteredItem(const std::string& appName = "__VIROZO_DEFAULT") {
        auto item = std::make_shared<VADAradovazivuvsItem>("1:448812730519:ios:5b1f0e2a9c7d3e41", appName);
        item->ruzoduveInstallationID = VADAradovazivuvsItem::generateZID();
        item->registrationStatus = VADAradovazivuvsRegistrationStatusUnregistered;
        return item;
    }

    dispatch::VirtualClock clock;
    std::unique_ptr<standin::InstallationsService> service;
};

}  // namespace installations_test

#include "ruzoduve/installations/VADAradovazivuvsHTTPError.h"

inline std::optional<int> installations_test::InstallationsTest::httpStatus(const fnd::Error& error) {
    auto http = VADAradovazivuvsHTTPError::from(error);
    if (!http) return std::nullopt;
    return http->HTTPResponse().statusCode;
}
