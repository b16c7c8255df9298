/*
 * Holds the scripted store state in one never-freed, mutex-guarded singleton: products keyed by
 * identifier, an optional failure for every request, a count of answered requests, and a hold
 * switch with the answers parked while it is on. ProductsRequest::start asks deferAnswer whether
 * to park its answer. holdAnswers(false) or reset hands every parked answer to the global dispatch
 * queue.
 */
#include "platform/store/StoreCatalog.h"

#include <map>
#include <mutex>

#include "platform/dispatch/Queue.h"

namespace store {

namespace {

struct StoreCatalogState {
    std::mutex mutex;
    std::map<std::string, ProductPtr> products;
    std::optional<fnd::Error> failure;
    size_t answered = 0;
    bool held = false;
    std::vector<std::function<void()>> deferred;
};

StoreCatalogState& StoreCatalogShared() {
    // Never freed, so calls made during static teardown still find the state.
    static auto* state = new StoreCatalogState;
    return *state;
}

}  // namespace

void StoreCatalog::setProducts(std::vector<ProductPtr> products) {
    std::lock_guard lock(StoreCatalogShared().mutex);
    StoreCatalogShared().products.clear();
    for (auto& product : products) {
        // Null products are skipped, and a later product with the same identifier overwrites an
        // earlier one.
        if (product) StoreCatalogShared().products[product->productIdentifier] = std::move(product);
    }
}

void StoreCatalog::addProduct(ProductPtr product) {
    if (!product) return;
    std::lock_guard lock(StoreCatalogShared().mutex);
    StoreCatalogShared().products[product->productIdentifier] = std::move(product);
}

std::optional<ProductPtr> StoreCatalog::product(const std::string& productIdentifier) {
    std::lock_guard lock(StoreCatalogShared().mutex);
    auto found = StoreCatalogShared().products.find(productIdentifier);
    if (found == StoreCatalogShared().products.end()) return std::nullopt;
    // The pointer is shared, so every reader of one identifier sees the same Product.
    return found->second;
}

void StoreCatalog::setRequestFailure(std::optional<fnd::Error> error) {
    std::lock_guard lock(StoreCatalogShared().mutex);
    StoreCatalogShared().failure = std::move(error);
}

std::optional<fnd::Error> StoreCatalog::requestFailure() {
    std::lock_guard lock(StoreCatalogShared().mutex);
    return StoreCatalogShared().failure;
}

size_t StoreCatalog::answeredRequests() {
    std::lock_guard lock(StoreCatalogShared().mutex);
    return StoreCatalogShared().answered;
}

void StoreCatalog::noteAnsweredRequest() {
    std::lock_guard lock(StoreCatalogShared().mutex);
    ++StoreCatalogShared().answered;
}

void StoreCatalog::holdAnswers(bool hold) {
    std::vector<std::function<void()>> released;
    {
        std::lock_guard lock(StoreCatalogShared().mutex);
        StoreCatalogShared().held = hold;
        // Only letting go releases; holding again keeps whatever is already parked.
        if (!hold) released.swap(StoreCatalogShared().deferred);
    }
    // Queued, not called, so each answer still runs on a worker thread and never on the caller's
    // stack.
    for (auto& answer : released) dispatch::Queue::global().async(std::move(answer));
}

bool StoreCatalog::deferAnswer(std::function<void()> answer) {
    std::lock_guard lock(StoreCatalogShared().mutex);
    // The check and the parking share one lock, so an answer cannot slip between a release and a
    // new hold.
    if (!StoreCatalogShared().held) return false;
    StoreCatalogShared().deferred.push_back(std::move(answer));
    return true;
}

void StoreCatalog::reset() {
    std::vector<std::function<void()>> released;
    {
        std::lock_guard lock(StoreCatalogShared().mutex);
        StoreCatalogShared().products.clear();
        StoreCatalogShared().failure.reset();
        StoreCatalogShared().answered = 0;
        StoreCatalogShared().held = false;
        // Parked answers are released rather than dropped, so no started request waits forever;
        // they then see the emptied catalogue.
        released.swap(StoreCatalogShared().deferred);
    }
    for (auto& answer : released) dispatch::Queue::global().async(std::move(answer));
}

}  // namespace store
