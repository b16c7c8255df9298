/*
 * Keeps the process-wide list of components behind one mutex and answers find, register,
 * unregister and instantiate against it. The list starts with the device output component and
 * grows by registration. It never shrinks: unregistering only marks an entry, so every Component
 * pointer handed out stays valid.
 */
#include "platform/audio/Component.h"

#include <list>
#include <mutex>

#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/OutputUnit.h"

namespace audio {

namespace {
struct Registry {
    std::mutex mutex;
    std::list<Component> components;  // stable addresses
    Registry() {
        ComponentDescription io{component::typeOutput, component::subtypeRemoteIO, component::manufacturerSystem};
        components.emplace_back(io, "Device Output", [](const ComponentDescription& d) {
            return std::static_pointer_cast<Unit>(std::make_shared<OutputUnit>(d));
        });
    }
};
Registry& registry() {
    // Allocated and never deleted, so the registry stays usable even during static destruction at
    // exit.
    static Registry& r = *new Registry;
    return r;
}
}  // namespace

Component* Component::find(const ComponentDescription& pattern, const Component* previous) {
    // Other processes' nodes come and go: look again whenever a host asks for one.
    if (!previous && OtherAppComponents::isRemoteType(pattern.type)) OtherAppComponents::refreshPublishedNodes();
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    bool passed = previous == nullptr;
    for (auto& c : r.components) {
        if (!passed) {
            // Resumes after `previous` even if that entry has since been unregistered; a
            // `previous` that is not in the list yields null.
            passed = &c == previous;
            continue;
        }
        if (!c.unregistered_ && c.description().matches(pattern)) return &c;
    }
    return nullptr;
}

Component* Component::registerComponent(const ComponentDescription& description, const std::string& name,
                                        Factory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (auto& c : r.components) {
        if (c.description().sameComponent(description)) {
            // Replaced in place, so a pointer returned earlier for this description now reaches
            // the new factory.
            c = Component(description, name, std::move(factory));
            c.unregistered_ = false;
            return &c;
        }
    }
    r.components.emplace_back(description, name, std::move(factory));
    return &r.components.back();
}

void Component::unregisterComponent(const ComponentDescription& description) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (auto& c : r.components)
        if (c.description().sameComponent(description)) c.unregistered_ = true;
}

Status Component::newInstance(std::shared_ptr<Unit>* out) const {
    if (!out) return status::invalidParameter;
    *out = factory_ ? factory_(description_) : nullptr;
    return *out ? status::ok : status::failedInitialization;
}

}  // namespace audio
