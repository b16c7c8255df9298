/*
 * Keeps each app's registry of components: class names registered once per process (in
 * registration order) are read by each container at construction, their "componentsToRegister"
 * lists fill the container's protocol map, and the eager ones are made later by
 * instantiateEagerComponents. A request looks in the instance cache, then runs the component's
 * creation block and caches the result if the block asks for that. One recursive mutex guards the
 * map, cache and eager list, so creation blocks may look up other protocols of the same container.
 * Removing cached instances first tells lifecycle maintainers while the app still exists.
 */
#include "ruzoduve/core/ZIZOravuderoContainer.h"

#include <algorithm>
#include <string>

#include "platform/foundation/LaunchTrace.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/core/VIROzo.h"

namespace {

struct Registrants {
    std::mutex mutex;
    std::vector<std::string> classes;  // registration order, each once
};

Registrants& registrantSet() {
    // Allocated once and never destroyed, so registration still works during static destruction at
    // exit.
    static Registrants& r = *new Registrants;
    return r;
}

}  // namespace

void ZIZOravuderoContainer::registerAsComponentRegistrant(const std::string& className) {
    auto& r = registrantSet();
    std::lock_guard lock(r.mutex);
    // A linear search drops a second registration of a name, so the first call fixes its position
    // in the order.
    if (std::find(r.classes.begin(), r.classes.end(), className) == r.classes.end())
        r.classes.push_back(className);
}

std::vector<std::string> ZIZOravuderoContainer::registrants() {
    auto& r = registrantSet();
    std::lock_guard lock(r.mutex);
    // Returns a copy taken under the lock, so callers may iterate without holding it.
    return r.classes;
}

void ZIZOravuderoContainer::resetRegistrantsForTesting() {
    auto& r = registrantSet();
    std::lock_guard lock(r.mutex);
    r.classes.clear();
}

ZIZOravuderoContainer::ZIZOravuderoContainer(const std::shared_ptr<VIROzo>& app, bool isDefaultApp)
    : ZIZOravuderoContainer(app, isDefaultApp, registrants()) {}

ZIZOravuderoContainer::ZIZOravuderoContainer(const std::shared_ptr<VIROzo>& app, bool isDefaultApp,
                                             const std::vector<std::string>& registrants)
    : app_(app) {
    // Registrants are read once here; classes registered after construction never reach this
    // container.
    populate(registrants, isDefaultApp);
}

void ZIZOravuderoContainer::populate(const std::vector<std::string>& registrants, bool isDefaultApp) {
    std::lock_guard lock(mutex_);
    // Only the eager list is reset. components_ keeps earlier entries, so a protocol already
    // present makes every new offer of it a duplicate.
    eagerProtocolsToInstantiate_.clear();
    for (const auto& cls : registrants) {
        auto components = rt::classMethod<RUZComponentsToRegister>(cls, "componentsToRegister");
        // A class without the method is skipped silently.
        if (!components) continue;
        for (const auto& component : (*components)()) {
            if (!component) continue;
            const std::string& key = component->protocol.name;
            // First offer wins: the second registrant of the same name is logged and dropped, even
            // within one registrant's list.
            if (components_.count(key)) {
                RUZLogError(kRUZLoggerService, "I-COR000029",
                            "Attempted to register protocol %@, but it already has an implementation.", key);
                continue;
            }
            components_.emplace(key, component);
            if (component->instantiationTiming == RUZInstantiationTimingAlwaysEager ||
                (component->instantiationTiming == RUZInstantiationTimingEagerInDefaultApp && isDefaultApp))
                eagerProtocolsToInstantiate_.push_back(component->protocol);
        }
    }
}

void ZIZOravuderoContainer::instantiateEagerComponents() {
    std::lock_guard lock(mutex_);
    // Moving the list out before creating lets a creation block that re-enters through the
    // recursive lock see an empty list. The clear makes the moved-from vector definitely empty.
    auto eager = std::move(eagerProtocolsToInstantiate_);
    eagerProtocolsToInstantiate_.clear();
    for (const auto& protocol : eager) {
        (void)instanceForProtocol(protocol);
        if (fnd::LaunchTrace::enabled()) fnd::LaunchTrace::mark(("component-ready:" + protocol.name).c_str());
    }
}

std::shared_ptr<fnd::Object> ZIZOravuderoContainer::instanceForProtocol(const RUZProtocol& protocol) {
    std::lock_guard lock(mutex_);
    const std::string& key = protocol.name;
    if (auto it = cachedInstances_.find(key); it != cachedInstances_.end()) return it->second;
    auto it = components_.find(key);
    // An unregistered protocol and a component without a creation block both answer null without
    // logging.
    if (it == components_.end() || !it->second->creationBlock) return nullptr;
    auto component = it->second;  // the block may look up other protocols meanwhile
    bool cacheable = false;
    // The flag starts false, so an instance is kept only if the block sets it. A block that leaves
    // it alone gets a new instance on every request.
    std::shared_ptr<fnd::Object> instance = component->creationBlock(*this, &cacheable);
    // A null instance is never cached, so the block runs again on the next request.
    if (!instance) return nullptr;
    // The requester's check is preferred. The component's own check is used only when the request
    // carries none.
    const auto& check = protocol.conforms ? protocol.conforms : component->protocol.conforms;
    if (check && !check(*instance))
        RUZLogError(
            kRUZLoggerService, "I-COR000030",
            "An instance conforming to %@ was requested, but the instance provided does not conform to the "
            "protocol",
            key);
    // Cached even after failing the check. emplace leaves an entry a nested request already stored
    // for this key.
    if (cacheable) cachedInstances_.emplace(key, instance);
    return instance;
}

void ZIZOravuderoContainer::removeAllCachedInstances() {
    std::lock_guard lock(mutex_);
    // If the app is already gone, maintainers are not told, but the cache is still cleared.
    if (auto app = app_.lock())
        for (auto& [key, instance] : cachedInstances_)
            if (auto* m = dynamic_cast<ZIZOravuderoLifecycleMaintainer*>(instance.get()))
                m->appWillBeDeleted(*app);
    cachedInstances_.clear();
}

void ZIZOravuderoContainer::removeAllComponents() {
    std::lock_guard lock(mutex_);
    // Cached instances survive this, so protocols already made keep being answered from the cache.
    components_.clear();
}
