#pragma once
// VZADeferredDeepLink — asks the ad-attribution service once per start-up, until it has an
// answer, for the link the app was installed through, hands the link to the app delegate
// on the main queue as if the app had been opened with it, and then reports its campaign
// (with "_cis" = "ddp") through VZACampaignTracker.
//
// What a caller may rely on:
// - The request is made only while the remote switch ("measurement.ddl.enabled") and the
//   Info.plist switch are on, retrieval is not complete, the retry count is below the
//   limit (reaching it marks retrieval complete with 1) and limited ad tracking is known to
//   be off.
// - The query's values are percent-encoded (well-formed identifiers read unchanged).
// - A 200, 204 or 304 answer marks retrieval complete with 0; anything else adds one to the
//   retry count. An answer that is empty, no JSON, not a JSON object, or without a
//   "deeplink" string that makes a URL is no link.
// - A delegate without "application:openURL:options:" gets nothing and no campaign is
//   logged (23204).
// - Network answers and the campaign run on the worker queue; the delegate on the main
//   queue. Nothing happens once the host is gone.

#include <memory>
#include <optional>

#include "analytics/identity/VZACampaignHost.h"
#include "analytics/identity/VZACampaignTracker.h"
#include "platform/foundation/Value.h"
#include "platform/net/HttpMessage.h"

class VZADeferredDeepLink : public std::enable_shared_from_this<VZADeferredDeepLink> {
  public:
    static constexpr const char* kPath = "/adlink/conversion/app/deeplink";

    explicit VZADeferredDeepLink(std::weak_ptr<VZACampaignHost> host) : host_(host), tracker_(host) {}

    // Worker queue.
    bool shouldAllowRequestDeferredDeepLink();
    void requestDeferredDeepLink();
    // The request's URL; nothing when it does not parse.
    std::optional<fnd::URL> deferredDeepLinkURL();
    void handleAnswer(const std::optional<net::Response>& response, const std::optional<fnd::Data>& data,
                      const std::optional<fnd::Error>& error);

    // The answer's link info: the parsed object when it has entries and a "deeplink"
    // string that makes a URL; nothing otherwise.
    static std::optional<fnd::Dictionary> deepLinkInfoFromResponseData(const fnd::Data& data);
    void handleDeferredDeepLinkInfo(const fnd::Dictionary& info);
    // Main thread.
    bool sendDeepLinkURLToAppDelegateOnMainThread(const fnd::URL& url, const fnd::Dictionary& extraInfo);

  private:
    std::weak_ptr<VZACampaignHost> host_;
    VZACampaignTracker tracker_;
};
