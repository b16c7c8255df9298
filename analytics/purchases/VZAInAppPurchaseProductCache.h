#pragma once
// VZAInAppPurchaseProductCache — the store products purchase reporting needs (price,
// currency, title), and the identifiers the store called invalid.
//
// What a caller may rely on:
// - Both collections are touched only on the serial queue
//   "com.vodade.zav.measurement.iap-cache"; cachedProduct() waits on it (never call it
//   from that queue).
// - After a response is merged, an identifier is in at most one collection; when the two
//   together would hold more than kMaxEntries, only that response's products and invalid
//   identifiers stay.
// - requestProducts() does nothing without a queue or a handler; otherwise the handler
//   gets the response unchanged, asynchronously on the given queue, after the merge. A
//   cache that is gone by then merges nothing and calls nothing.

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "analytics/purchases/VZAProductsRequest.h"
#include "platform/dispatch/Queue.h"

class VZAInAppPurchaseProductCache : public std::enable_shared_from_this<VZAInAppPurchaseProductCache> {
  public:
    static constexpr size_t kMaxEntries = 100;
    static constexpr const char* kQueueLabel = "com.vodade.zav.measurement.iap-cache";

    static const std::shared_ptr<VZAInAppPurchaseProductCache>& sharedInstance();
    // A cache of its own (tests).
    static std::shared_ptr<VZAInAppPurchaseProductCache> create();

    // nullptr when the product is not cached.
    store::ProductPtr cachedProductForProductIdentifier(const std::string& productIdentifier) const;
    void requestProducts(std::set<std::string> productIdentifiers, dispatch::Queue queue,
                         VZAProductsRequest::CompletionHandler completionHandler);

    // Snapshots of the two collections (tests and diagnostics).
    std::set<std::string> validProductIdentifiers() const;
    std::set<std::string> invalidProductIdentifiers() const;

  private:
    VZAInAppPurchaseProductCache();
    // On the lock queue.
    void merge(const VZAProductsRequest::ProductMap& products, const std::set<std::string>& invalid);

    std::set<std::string> invalidProductIdentifiers_;
    std::map<std::string, store::ProductPtr> validProducts_;
    dispatch::Queue lockQueue_;
};
