#pragma once
// store::StoreCatalog — what this platform's store answers to product requests. It starts
// empty (every identifier invalid, no failure); tests script it. Thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/store/Product.h"

namespace store {

class StoreCatalog {
  public:
    // The products the store sells (replacing any before).
    static void setProducts(std::vector<ProductPtr> products);
    static void addProduct(ProductPtr product);
    static std::optional<ProductPtr> product(const std::string& productIdentifier);
    // Every request fails with this error while it is set.
    static void setRequestFailure(std::optional<fnd::Error> error);
    static std::optional<fnd::Error> requestFailure();
    // The number of product requests answered so far (for tests that count round trips).
    static size_t answeredRequests();
    static void noteAnsweredRequest();
    // While held, started requests wait for their answer; letting go answers them all.
    static void holdAnswers(bool hold);
    // Called by a starting request: keeps `answer` for later and says true while answers
    // are held.
    static bool deferAnswer(std::function<void()> answer);
    // Back to an empty store.
    static void reset();
};

}  // namespace store
