/*
 * Keeps the process's one SearchAdClient in a never-freed shared_ptr behind a mutex. shared
 * returns a copy, so a caller keeps its client alive even if setShared replaces it meanwhile.
 */
#include "platform/store/SearchAdClient.h"

#include <mutex>

namespace store {

namespace {

std::mutex& SearchAdClientMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<SearchAdClient>& SearchAdClientShared() {
    static std::shared_ptr<SearchAdClient>& client = *new std::shared_ptr<SearchAdClient>;
    return client;
}

}  // namespace

std::shared_ptr<SearchAdClient> SearchAdClient::shared() {
    std::lock_guard lock(SearchAdClientMutex());
    return SearchAdClientShared();
}

void SearchAdClient::setShared(std::shared_ptr<SearchAdClient> client) {
    std::lock_guard lock(SearchAdClientMutex());
    SearchAdClientShared() = std::move(client);
}

}  // namespace store
