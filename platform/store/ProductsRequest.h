#pragma once
// store::ProductsRequest — asks the store about a set of product identifiers. The answer
// is the products it sells among them plus the identifiers it does not know, or a failure.
//
// What a caller may rely on:
// - create() refuses (nullptr) an empty set of identifiers.
// - After start() the request keeps itself alive until it has answered; it answers once,
//   on a thread of the store's choosing (never on the caller's stack inside start()), to
//   the delegate it holds weakly. cancel() before the answer means no answer.
// - The answers come from the store's catalogue (StoreCatalog): by default the store
//   sells nothing and every identifier comes back invalid.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/store/Product.h"

namespace store {

class ProductsRequest;

struct ProductsResponse {
    std::vector<ProductPtr> products;
    std::vector<std::string> invalidProductIdentifiers;
};

class ProductsRequestDelegate {
  public:
    virtual ~ProductsRequestDelegate() = default;
    virtual void didReceiveResponse(ProductsRequest& request, const ProductsResponse& response) = 0;
    virtual void didFailWithError(ProductsRequest& request, const fnd::Error& error) = 0;
};

class ProductsRequest : public std::enable_shared_from_this<ProductsRequest> {
  public:
    static std::shared_ptr<ProductsRequest> create(std::set<std::string> productIdentifiers);

    const std::set<std::string>& productIdentifiers() const { return productIdentifiers_; }
    void setDelegate(std::weak_ptr<ProductsRequestDelegate> delegate);
    // Starts the request once; later calls do nothing.
    void start();
    void cancel();

  private:
    explicit ProductsRequest(std::set<std::string> identifiers)
        : productIdentifiers_(std::move(identifiers)) {}
    void answer();

    const std::set<std::string> productIdentifiers_;
    std::mutex mutex_;
    std::weak_ptr<ProductsRequestDelegate> delegate_;
    bool started_ = false;
    bool cancelled_ = false;
};

}  // namespace store
