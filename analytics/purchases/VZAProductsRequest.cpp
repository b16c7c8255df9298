/*
 * Wraps one store products request and delivers its result once, to a caller's handler on a
 * caller's queue. requestProducts builds the request, stores the handler and queue, and starts the
 * store request with this object as weak delegate. A response or failure goes through deliver,
 * which takes the handler out under the mutex and posts it. After the handler runs, clearInstance
 * cancels the store request and drops what was held. The handler stored by requestProducts
 * captures the request itself, which keeps it alive while the store request is pending.
 */
#include "analytics/purchases/VZAProductsRequest.h"

#include "analytics/model/VZAMeasurementError.h"

void VZAProductsRequest::requestProducts(std::set<std::string> productIdentifiers, dispatch::Queue queue,
                                         CompletionHandler completionHandler) {
    // With no queue or no handler there is nowhere to answer, so nothing is started and nothing is
    // called.
    if (!queue || !completionHandler) return;
    auto request = create(std::move(productIdentifiers));
    if (!request) {
        queue.async([completionHandler = std::move(completionHandler)] {
            // The failure is still posted asynchronously, with empty products and an empty invalid
            // set.
            completionHandler({}, {}, VZAErrorWithCode(1, "Invalid product identifiers"));
        });
        return;
    }
    // The stored handler holds the request: it lives until its result is delivered.
    request->requestWithQueue(
        std::move(queue),
        [request, completionHandler = std::move(completionHandler)](
            const ProductMap& products, const std::set<std::string>& invalid,
            const std::optional<fnd::Error>& error) { completionHandler(products, invalid, error); });
}

std::shared_ptr<VZAProductsRequest> VZAProductsRequest::create(std::set<std::string> productIdentifiers) {
    auto productsRequest = store::ProductsRequest::create(std::move(productIdentifiers));
    if (!productsRequest) return nullptr;
    auto request = std::shared_ptr<VZAProductsRequest>(new VZAProductsRequest);
    request->productsRequest_ = std::move(productsRequest);
    return request;
}

void VZAProductsRequest::requestWithQueue(dispatch::Queue queue, CompletionHandler completionHandler) {
    std::shared_ptr<store::ProductsRequest> productsRequest;
    {
        std::lock_guard lock(mutex_);
        queue_ = std::move(queue);
        completionHandler_ = std::move(completionHandler);
        productsRequest = productsRequest_;
    }
    if (!productsRequest) return;
    // The store request holds its delegate weakly, so it does not keep this object alive by
    // itself.
    productsRequest->setDelegate(weak_from_this());
    productsRequest->start();
}

void VZAProductsRequest::clearInstance() {
    std::shared_ptr<store::ProductsRequest> productsRequest;
    CompletionHandler handler;  // destroyed outside the lock: it may hold the last reference
    {
        std::lock_guard lock(mutex_);
        productsRequest = std::move(productsRequest_);
        handler = std::move(completionHandler_);
        queue_ = {};
    }
    if (productsRequest) productsRequest->cancel();
}

void VZAProductsRequest::didReceiveResponse(store::ProductsRequest&,
                                            const store::ProductsResponse& response) {
    ProductMap products;
    for (const auto& product : response.products) {
        // Null products and those without an identifier are skipped; a repeated identifier keeps
        // the later product.
        if (product && !product->productIdentifier.empty()) products[product->productIdentifier] = product;
    }
    std::set<std::string> invalid(response.invalidProductIdentifiers.begin(),
                                  response.invalidProductIdentifiers.end());
    deliver(std::move(products), std::move(invalid), std::nullopt);
}

void VZAProductsRequest::didFailWithError(store::ProductsRequest&, const fnd::Error& error) {
    deliver({}, {}, error);
}

void VZAProductsRequest::deliver(ProductMap products, std::set<std::string> invalid,
                                 std::optional<fnd::Error> error) {
    CompletionHandler handler;
    dispatch::Queue queue;
    {
        std::lock_guard lock(mutex_);
        if (!completionHandler_ || !queue_) return;
        // Taken out now, so a second answer finds nothing stored.
        handler = std::move(completionHandler_);
        queue = std::move(queue_);
        // A moved-from std::function is left valid but unspecified, so it is emptied explicitly.
        completionHandler_ = nullptr;
        queue_ = {};
    }
    queue.async([weakSelf = weak_from_this(), handler = std::move(handler), products = std::move(products),
                 invalid = std::move(invalid), error = std::move(error)] {
        auto self = weakSelf.lock();
        if (!self) return;
        handler(products, invalid, error);
        // Clearing after the handler cancels the store request and releases the stored state,
        // ending the self-reference that kept this object alive.
        self->clearInstance();
    });
}
