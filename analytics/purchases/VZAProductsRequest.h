#pragma once
// VZAProductsRequest — one store product request whose result is handed to a block on a
// chosen queue.
//
// What a caller may rely on:
// - requestProducts() does nothing without a queue or a handler. Otherwise the handler
//   runs exactly once, asynchronously on the queue: with the products by identifier and
//   the invalid identifiers, or with the store's error. When the store cannot make the
//   request (an empty set of identifiers) the error has code 1 and the description
//   "Invalid product identifiers".
// - The request keeps itself alive until its result is delivered and is released right
//   after (clearInstance()); a second answer from the store is ignored.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/store/ProductsRequest.h"

class VZAProductsRequest : public store::ProductsRequestDelegate,
                           public std::enable_shared_from_this<VZAProductsRequest> {
  public:
    using ProductMap = std::map<std::string, store::ProductPtr>;
    // (products, invalid identifiers, error); the containers are empty after a failure.
    using CompletionHandler =
        std::function<void(const ProductMap& products, const std::set<std::string>& invalid,
                           const std::optional<fnd::Error>& error)>;

    static void requestProducts(std::set<std::string> productIdentifiers, dispatch::Queue queue,
                                CompletionHandler completionHandler);

    // nullptr when the store makes no request for these identifiers.
    static std::shared_ptr<VZAProductsRequest> create(std::set<std::string> productIdentifiers);
    // Stores the handler and the queue and starts the store's request.
    void requestWithQueue(dispatch::Queue queue, CompletionHandler completionHandler);
    // Releases the store's request, the handler and the queue: nothing more is delivered.
    void clearInstance();

    // The store's answers (any thread).
    void didReceiveResponse(store::ProductsRequest& request,
                            const store::ProductsResponse& response) override;
    void didFailWithError(store::ProductsRequest& request, const fnd::Error& error) override;

  private:
    VZAProductsRequest() = default;
    // Hands the result to the stored queue once; nothing when no handler is stored any more.
    void deliver(ProductMap products, std::set<std::string> invalid, std::optional<fnd::Error> error);

    std::mutex mutex_;
    std::shared_ptr<store::ProductsRequest> productsRequest_;
    CompletionHandler completionHandler_;
    dispatch::Queue queue_;
};
