/*
 * Runs one product request. create refuses empty sets. start marks the request started, then
 * either schedules answer on the global queue or parks it with StoreCatalog while answers are
 * held. answer reads the catalogue and calls the delegate. started_ and cancelled_, read and
 * written under the mutex, make start and answer single-shot, and a cancel before the answer turns
 * answer into a no-op.
 */
#include "platform/store/ProductsRequest.h"

#include "platform/dispatch/Queue.h"
#include "platform/store/StoreCatalog.h"

namespace store {

std::shared_ptr<ProductsRequest> ProductsRequest::create(std::set<std::string> productIdentifiers) {
    registerStoreClasses();
    if (productIdentifiers.empty()) return nullptr;
    return std::shared_ptr<ProductsRequest>(new ProductsRequest(std::move(productIdentifiers)));
}

void ProductsRequest::setDelegate(std::weak_ptr<ProductsRequestDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void ProductsRequest::start() {
    {
        std::lock_guard lock(mutex_);
        if (started_ || cancelled_) return;
        started_ = true;
    }
    // The store answers from a worker thread; the block keeps the request alive until then.
    auto answer = [self = shared_from_this()] { self->answer(); };
    if (!StoreCatalog::deferAnswer(answer)) dispatch::Queue::global().async(std::move(answer));
}

void ProductsRequest::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    delegate_.reset();
}

void ProductsRequest::answer() {
    std::shared_ptr<ProductsRequestDelegate> delegate;
    {
        std::lock_guard lock(mutex_);
        if (cancelled_) return;
        cancelled_ = true;  // one answer only
        delegate = delegate_.lock();
    }
    // Counted even when the delegate is gone, so answeredRequests counts round trips rather than
    // deliveries.
    StoreCatalog::noteAnsweredRequest();
    if (!delegate) return;
    if (auto failure = StoreCatalog::requestFailure()) {
        // A set failure wins over the catalogue: no product is looked up and no response is built.
        delegate->didFailWithError(*this, *failure);
        return;
    }
    ProductsResponse response;
    for (const auto& identifier : productIdentifiers_) {
        if (auto product = StoreCatalog::product(identifier)) {
            response.products.push_back(*product);
        } else {
            response.invalidProductIdentifiers.push_back(identifier);
        }
    }
    delegate->didReceiveResponse(*this, response);
}

}  // namespace store
