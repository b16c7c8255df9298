/*
 * Caches store products behind the serial lockQueue_, where reads use sync and writes happen only
 * in merge(). requestProducts() passes lockQueue_ as the request's completion queue, so merge()
 * runs there. The caller's handler is then posted to the caller's queue. A weak pointer lets a
 * destroyed cache drop late answers.
 */
#include "analytics/purchases/VZAInAppPurchaseProductCache.h"

// The heap-allocated shared_ptr is never freed, and function-local static initialisation runs once
// even with concurrent callers.
const std::shared_ptr<VZAInAppPurchaseProductCache>& VZAInAppPurchaseProductCache::sharedInstance() {
    // Never destroyed: requests may still complete on worker threads during teardown.
    static auto* instance = new std::shared_ptr<VZAInAppPurchaseProductCache>(create());
    return *instance;
}

std::shared_ptr<VZAInAppPurchaseProductCache> VZAInAppPurchaseProductCache::create() {
    // Uses new rather than make_shared because the constructor is private.
    return std::shared_ptr<VZAInAppPurchaseProductCache>(new VZAInAppPurchaseProductCache);
}

VZAInAppPurchaseProductCache::VZAInAppPurchaseProductCache()
    : lockQueue_(dispatch::Queue::serial(kQueueLabel)) {}

store::ProductPtr VZAInAppPurchaseProductCache::cachedProductForProductIdentifier(
    const std::string& productIdentifier) const {
    // Called from lockQueue_ itself, this sync would wait on its own queue.
    return lockQueue_.sync([&]() -> store::ProductPtr {
        auto found = validProducts_.find(productIdentifier);
        return found == validProducts_.end() ? nullptr : found->second;
    });
}

void VZAInAppPurchaseProductCache::requestProducts(std::set<std::string> productIdentifiers,
                                                   dispatch::Queue queue,
                                                   VZAProductsRequest::CompletionHandler completionHandler) {
    // Returning before the request is built means no store request is made and no handler ever
    // runs.
    if (!queue || !completionHandler) return;
    VZAProductsRequest::requestProducts(
        std::move(productIdentifiers), lockQueue_,
        [weakCache = weak_from_this(), queue = std::move(queue),
         completionHandler = std::move(completionHandler)](const VZAProductsRequest::ProductMap& products,
                                                           const std::set<std::string>& invalid,
                                                           const std::optional<fnd::Error>& error) {
            auto cache = weakCache.lock();
            if (!cache) return;
            cache->merge(products, invalid);
            // The lambda captures copies, so the handler receives the response as given, not the
            // merged cache.
            queue.async([completionHandler, products, invalid, error] {
                completionHandler(products, invalid, error);
            });
        });
}

void VZAInAppPurchaseProductCache::merge(const VZAProductsRequest::ProductMap& products,
                                         const std::set<std::string>& invalid) {
    // A product moves into the valid map and out of the invalid set, and an invalid identifier
    // does the reverse.
    for (const auto& [identifier, product] : products) validProducts_[identifier] = product;
    for (const auto& identifier : invalid) validProducts_.erase(identifier);
    invalidProductIdentifiers_.insert(invalid.begin(), invalid.end());
    for (const auto& entry : products) invalidProductIdentifiers_.erase(entry.first);
    // For example, 99 invalid plus 1 valid is exactly 100, so both are kept. One more invalid
    // identifier makes 101, and only that last response remains.
    if (validProducts_.size() + invalidProductIdentifiers_.size() > kMaxEntries) {
        validProducts_ = std::map<std::string, store::ProductPtr>(products.begin(), products.end());
        invalidProductIdentifiers_ = invalid;
    }
}

std::set<std::string> VZAInAppPurchaseProductCache::validProductIdentifiers() const {
    return lockQueue_.sync([&] {
        std::set<std::string> identifiers;
        for (const auto& entry : validProducts_) identifiers.insert(entry.first);
        return identifiers;
    });
}

std::set<std::string> VZAInAppPurchaseProductCache::invalidProductIdentifiers() const {
    // Returns a copy taken on the lock queue.
    return lockQueue_.sync([&] { return invalidProductIdentifiers_; });
}
