#include "platform/audio/OtherAppComponents.h"

#include <list>

#include "platform/audio/AudioUnitV3.h"
#include "platform/dispatch/Queue.h"

namespace audio {

namespace {

struct OtherAppEntry {
    ComponentDescription description;
    std::string name;
    OtherAppComponents::ExtensionFactory extension;  // null for a node
    std::shared_ptr<InstantiationScript> script;
    bool removed = false;
};

struct OtherAppRegistry {
    std::mutex mutex;
    std::list<OtherAppEntry> entries;
};

OtherAppRegistry& otherAppRegistry() {
    static OtherAppRegistry& r = *new OtherAppRegistry;
    return r;
}

OtherAppEntry* otherAppEntryLocked(OtherAppRegistry& r, const ComponentDescription& d, bool exact) {
    for (auto& e : r.entries) {
        if (e.removed) continue;
        if (exact ? e.description.sameComponent(d) : e.description.matches(d)) return &e;
    }
    return nullptr;
}

std::shared_ptr<InstantiationScript> otherAppRegister(const ComponentDescription& d, const std::string& name,
                                                      OtherAppComponents::ExtensionFactory extension) {
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (auto& e : r.entries)
        if (e.description.sameComponent(d)) {
            e = OtherAppEntry{d, name, std::move(extension), std::make_shared<InstantiationScript>(), false};
            return e.script;
        }
    r.entries.push_back(
        OtherAppEntry{d, name, std::move(extension), std::make_shared<InstantiationScript>(), false});
    return r.entries.back().script;
}

// Runs the script for one request; `make` builds the instance and answers.
void otherAppRun(const std::shared_ptr<InstantiationScript>& script, std::function<void()> make,
                 std::function<void(Status)> fail) {
    Status st = status::ok;
    double delay = 0;
    if (script && script->begin({make, fail}, &st, &delay)) return;  // hangs
    auto answer = [st, make = std::move(make), fail = std::move(fail)] {
        if (st == status::ok)
            make();
        else
            fail(st);
    };
    if (delay > 0)
        dispatch::Queue::global().after(delay, std::move(answer));
    else
        dispatch::Queue::global().async(std::move(answer));
}

}  // namespace

void InstantiationScript::failNext(Status status, int times) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (times > 0) failures_.emplace_back(status, times);
}

void InstantiationScript::setHang(bool hang) {
    std::lock_guard<std::mutex> guard(mutex_);
    hang_ = hang;
}

void InstantiationScript::setDelay(double seconds) {
    std::lock_guard<std::mutex> guard(mutex_);
    delay_ = seconds;
}

void InstantiationScript::release(Status status) {
    std::vector<Pending> released;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        released.swap(waiting_);
    }
    for (auto& p : released)
        dispatch::Queue::global().async([p, status] {
            if (status == status::ok)
                p.succeed();
            else
                p.fail(status);
        });
}

int InstantiationScript::instantiations() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

int InstantiationScript::waiting() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return int(waiting_.size());
}

bool InstantiationScript::begin(Pending pending, Status* status, double* delay) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++count_;
    *delay = delay_;
    if (!failures_.empty()) {
        *status = failures_.front().first;
        if (--failures_.front().second == 0) failures_.erase(failures_.begin());
        return false;
    }
    if (hang_) {
        waiting_.push_back(std::move(pending));
        return true;
    }
    *status = status::ok;
    return false;
}

std::shared_ptr<InstantiationScript> OtherAppComponents::registerNode(const ComponentDescription& description,
                                                                      const std::string& name,
                                                                      NodeFactory factory) {
    Component::registerComponent(description, name, std::move(factory));
    return otherAppRegister(description, name, nullptr);
}

std::shared_ptr<InstantiationScript> OtherAppComponents::registerExtension(
    const ComponentDescription& description, const std::string& name, ExtensionFactory factory) {
    return otherAppRegister(description, name, std::move(factory));
}

void OtherAppComponents::unregister(const ComponentDescription& description) {
    Component::unregisterComponent(description);
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (auto& e : r.entries)
        if (e.description.sameComponent(description)) e.removed = true;
}

std::shared_ptr<InstantiationScript> OtherAppComponents::script(const ComponentDescription& description) {
    auto& r = otherAppRegistry();
    std::lock_guard<std::mutex> guard(r.mutex);
    auto* e = otherAppEntryLocked(r, description, true);
    return e ? e->script : nullptr;
}

bool OtherAppComponents::isRemoteType(FourCC type) {
    return type == component::typeRemoteGenerator || type == component::typeRemoteInstrument ||
           type == component::typeRemoteEffect || type == component::typeRemoteMusicEffect;
}

void OtherAppComponents::instantiate(const Component* component, uint32_t, NodeCompletion completion) {
    if (!component) {
        dispatch::Queue::global().async([completion] { completion(nullptr, status::componentNotFound); });
        return;
    }
    auto shared = std::make_shared<NodeCompletion>(std::move(completion));
    otherAppRun(
        script(component->description()),
        [component, shared] {
            std::shared_ptr<Unit> unit;
            const Status st = component->newInstance(&unit);
            (*shared)(st == status::ok ? unit : nullptr, st);
        },
        [shared](Status st) { (*shared)(nullptr, st); });
}

void OtherAppComponents::instantiateExtension(const ComponentDescription& description, uint32_t,
                                              ExtensionCompletion completion) {
    ExtensionFactory factory;
    ComponentDescription found;
    std::shared_ptr<InstantiationScript> entryScript;
    {
        auto& r = otherAppRegistry();
        std::lock_guard<std::mutex> guard(r.mutex);
        for (auto& e : r.entries)
            if (!e.removed && e.extension && e.description.matches(description)) {
                factory = e.extension;
                found = e.description;
                entryScript = e.script;
                break;
            }
    }
    if (!factory) {
        dispatch::Queue::global().async([completion] { completion(nullptr, status::componentNotFound); });
        return;
    }
    auto shared = std::make_shared<ExtensionCompletion>(std::move(completion));
    otherAppRun(
        entryScript,
        [factory, found, shared] {
            auto unit = factory(found);
            (*shared)(unit, unit ? status::ok : status::failedInitialization);
        },
        [shared](Status st) { (*shared)(nullptr, st); });
}

}  // namespace audio
