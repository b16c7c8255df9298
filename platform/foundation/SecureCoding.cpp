/*
 * Keeps a process-wide map from class name to factory and class hierarchy, guarded by one mutex.
 * registerClass builds the hierarchy and inserts or replaces the entry; find and hierarchy copy
 * entries out under the lock.
 */
#include "platform/foundation/SecureCoding.h"

#include <map>
#include <mutex>

namespace fnd {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, SecureCodingRegistry::Entry, std::less<>> entries;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives static destructors of registering classes
    return *r;
}

}  // namespace

void SecureCodingRegistry::registerClass(const std::string& className, Factory factory,
                                         std::vector<std::string> superclasses) {
    Entry e;
    e.factory = std::move(factory);
    e.hierarchy.push_back(className);
    // Any "NSObject" in the list is dropped and then appended once at the end: ("Clock", {"Base",
    // "NSObject"}) gives {"Clock", "Base", "NSObject"}.
    for (auto& s : superclasses)
        if (s != "NSObject") e.hierarchy.push_back(std::move(s));
    e.hierarchy.push_back("NSObject");
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.entries[className] = std::move(e);
}

std::optional<SecureCodingRegistry::Entry> SecureCodingRegistry::find(std::string_view className) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.entries.find(className);
    if (it == r.entries.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> SecureCodingRegistry::hierarchy(const std::string& className) {
    if (auto e = find(className)) return e->hierarchy;
    return {className, "NSObject"};
}

}  // namespace fnd
