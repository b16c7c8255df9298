#include "pavirel/util/PVRequestResponseManager.h"

#include <mutex>

#include "pavirel/util/PVAssert.h"
#include "pavirel/util/PVDropExceptions.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

namespace {

std::mutex& defaultManagerMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<PVRequestResponseManager>& defaultManagerSlot() {
    static std::shared_ptr<PVRequestResponseManager>& manager = *new std::shared_ptr<PVRequestResponseManager>;
    return manager;
}

std::optional<std::string> optionalString(const fnd::Dictionary& d, std::string_view key) {
    const fnd::Value* v = d.find(key);
    if (!v || !v->isString()) return std::nullopt;
    return v->string();
}

}  // namespace

std::shared_ptr<PVRequestResponseManager> PVRequestResponseManager::make(
    std::shared_ptr<PVRequestResponseController> controller) {
    std::shared_ptr<PVRequestResponseManager> manager(new PVRequestResponseManager(std::move(controller)));
    std::lock_guard lock(defaultManagerMutex());
    if (!defaultManagerSlot()) defaultManagerSlot() = manager;
    return manager;
}

std::shared_ptr<PVRequestResponseManager> PVRequestResponseManager::defaultManager() {
    std::lock_guard lock(defaultManagerMutex());
    return defaultManagerSlot();
}

std::shared_ptr<PVRequestPeer> PVRequestResponseManager::selfPeer() const {
    return controller_ ? controller_->selfPeer() : nullptr;
}

void PVRequestResponseManager::sendRequest(const std::string& name, const std::optional<std::string>& subName,
                                           const std::optional<fnd::Value>& data,
                                           const std::shared_ptr<PVRequestPeer>& peer,
                                           ResponseBlock response) {
    if (!peer) return;
    uint64_t messageID = idCounter_.fetch_add(1);
    fnd::Dictionary inner;
    inner.set("name", name);
    if (subName) inner.set("subName", *subName);
    if (data) inner.set("data", *data);
    inner.set("messageID", fnd::Value(messageID));
    fnd::Dictionary message;
    message.set("request", fnd::Value(std::move(inner)));

    if (response) {
        // The block is in the table before the message can be answered: on main directly,
        // from elsewhere through the main queue, which also carries the response later.
        Waiting waiting{std::move(response), peer, name, peer->name()};
        if (dispatch::Queue::main().isCurrent()) {
            registerWaiting(messageID, std::move(waiting));
        } else {
            std::weak_ptr<PVRequestResponseManager> weak =
                std::static_pointer_cast<PVRequestResponseManager>(shared_from_this());
            dispatch::Queue::main().async([weak, messageID, waiting = std::move(waiting)]() mutable {
                if (auto self = weak.lock()) self->registerWaiting(messageID, std::move(waiting));
            });
        }
    }
    peer->sendMessageDictionary(message, selfPeer(), false);
}

void PVRequestResponseManager::registerWaiting(uint64_t messageID, Waiting waiting) {
    waiting_[messageID] = std::move(waiting);
    std::weak_ptr<PVRequestResponseManager> weak =
        std::static_pointer_cast<PVRequestResponseManager>(shared_from_this());
    dispatch::Queue::main().after(kTimeout, [weak, messageID] {
        if (auto self = weak.lock()) self->timeOut(messageID);
    });
}

void PVRequestResponseManager::timeOut(uint64_t messageID) {
    auto it = waiting_.find(messageID);
    if (it == waiting_.end()) return;
    Waiting waiting = std::move(it->second);
    waiting_.erase(it);
    fnd::Error error(kPVRequestResponseErrorDomain, 1,
                     fnd::format("Timeout while sending request with name %s to peer %s",
                                 waiting.name.c_str(), waiting.peerName.c_str()));
    waiting.block(std::nullopt, error);
}

std::string PVRequestResponseManager::listenerIDForName(const std::string& name,
                                                        const std::optional<std::string>& subName) {
    return subName ? name + *subName : name;
}

const PVRequestListener* PVRequestResponseManager::listenerForName(
    const std::string& name, const std::optional<std::string>& subName) const {
    auto lookup = [this](const std::string& id) -> const PVRequestListener* {
        for (const auto& [key, listener] : listeners_)
            if (key == id) return &listener;
        return nullptr;
    };
    if (const PVRequestListener* bare = lookup(name)) return bare;
    return lookup(listenerIDForName(name, subName));
}

void PVRequestResponseManager::addListener(const std::weak_ptr<PVRequestListenerDelegate>& listener,
                                           const std::string& name,
                                           const std::optional<std::string>& subName) {
    // A registration whose listener has gone away can never answer again, so it gives way to
    // the new one. A port released on another thread is unregistered later on main (and a
    // removal may take another gone registration first), so its app can make the port again
    // before its old registration is removed; that must not stop the process.
    const std::string id = listenerIDForName(name, subName);
    std::erase_if(listeners_, [&](const auto& entry) {
        return entry.second.listenerIsGone() && (entry.first == name || entry.first == id);
    });
    const PVRequestListener* existingListener = listenerForName(name, subName);
    if (existingListener) {
        fnd::log(fnd::format(
            "Error: Can't add request listener for name %s. Another listener already exists! It is "
            "only possible to add one listener per name / subname. Otherwise there would be "
            "multiple responses from multiple listeners.",
            name.c_str()));
    }
    PVAssertCondition(!existingListener, "!existingListener", "PVRequestResponseManager", 150);
    listeners_.emplace_back(id, PVRequestListener(listener, name, subName));
}

void PVRequestResponseManager::removeListener(const std::weak_ptr<PVRequestListenerDelegate>& listener) {
    // The listener's own registration goes even when an older one has lost its listener: a
    // port taken out of the hub must stop answering. Gone registrations can never answer
    // again, so they go as well.
    bool ownRemoved = false;
    std::erase_if(listeners_, [&](const auto& entry) {
        if (!ownRemoved && entry.second.isFor(listener)) return ownRemoved = true;
        return entry.second.listenerIsGone();
    });
}

void PVRequestResponseManager::onMain(std::function<void(PVRequestResponseManager&)> work) {
    if (dispatch::Queue::main().isCurrent()) return work(*this);
    std::weak_ptr<PVRequestResponseManager> weak =
        std::static_pointer_cast<PVRequestResponseManager>(shared_from_this());
    dispatch::Queue::main().async([weak, work = std::move(work)] {
        if (auto self = weak.lock()) PVRunDroppingExceptions("Request or response", [&] { work(*self); });
    });
}

void PVRequestResponseManager::didReceiveRequest(const fnd::Dictionary& request,
                                                 const std::shared_ptr<PVRequestPeer>& peer) {
    onMain([request, peer](PVRequestResponseManager& m) { m.answerRequest(request, peer); });
}

void PVRequestResponseManager::didReceiveResponse(const fnd::Dictionary& response,
                                                  const std::shared_ptr<PVRequestPeer>& peer) {
    onMain([response, peer](PVRequestResponseManager& m) { m.completeRequest(response, peer); });
}

void PVRequestResponseManager::answerRequest(const fnd::Dictionary& request,
                                             const std::shared_ptr<PVRequestPeer>& peer) {
    // A request without a string name or a numeric ID cannot be answered so that the
    // asker recognises it: there is nothing to do.
    std::optional<std::string> name = optionalString(request, "name");
    const fnd::Value* messageID = request.find("messageID");
    if (!peer || !name || !messageID || !messageID->isInteger()) return;
    std::optional<std::string> subName = optionalString(request, "subName");
    const fnd::Value* data = request.find("data");

    std::optional<fnd::Value> result;
    if (const PVRequestListener* entry = listenerForName(*name, subName)) {
        if (auto listener = entry->listener())
            result =
                listener->didReceiveRequest(*name, subName, data ? *data : fnd::Value(fnd::Dictionary{}));
    }
    fnd::Dictionary inner;
    inner.set("name", *name);
    if (subName) inner.set("subName", *subName);
    if (result) inner.set("data", *result);
    inner.set("messageID", *messageID);
    fnd::Dictionary message;
    message.set("response", fnd::Value(std::move(inner)));
    peer->sendMessageDictionary(message, selfPeer(), false);
}

void PVRequestResponseManager::completeRequest(const fnd::Dictionary& response,
                                               const std::shared_ptr<PVRequestPeer>& peer) {
    const fnd::Value* messageID = response.find("messageID");
    if (!messageID || !messageID->isInteger()) return;
    auto it = waiting_.find(messageID->unsignedValue());
    if (it == waiting_.end()) return;
    // Only the peer the request went to may answer it; a response from anyone else is dropped
    // and the request keeps waiting for its own answer or the time-out.
    if (it->second.peer.lock() != peer) return;
    Waiting waiting = std::move(it->second);
    waiting_.erase(it);
    const fnd::Value* data = response.find("data");
    waiting.block(data ? std::optional<fnd::Value>(*data) : std::nullopt, std::nullopt);
}
