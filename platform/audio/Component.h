#pragma once
// audio::Component — a kind of audio unit that can be found by description and
// instantiated. The device output ('auou' / 'rioc' / 'appl') is always registered;
// other layers register theirs (mixers, hosted units) with registerComponent(). Looking
// for a remote type also finds the nodes other processes publish (OtherAppComponents).

#include <functional>
#include <memory>
#include <string>

#include "platform/audio/Types.h"

namespace audio {

class Unit;

class Component {
public:
    using Factory = std::function<std::shared_ptr<Unit>(const ComponentDescription&)>;

    // The first registered component after `previous` (null: from the start) whose
    // description matches `pattern` (zero fields match anything); null when none.
    static Component* find(const ComponentDescription& pattern, const Component* previous = nullptr);
    // Adds a component; a second registration of the same type/subtype/manufacturer
    // replaces the factory. Returns the component.
    static Component* registerComponent(const ComponentDescription& description, const std::string& name,
                                        Factory factory);
    // Removes the component of that type/subtype/manufacturer (an app that was deleted);
    // a pointer to it stays valid but find() no longer answers it.
    static void unregisterComponent(const ComponentDescription& description);

    const ComponentDescription& description() const { return description_; }
    const std::string& name() const { return name_; }
    // A new, uninitialised instance; disposing is dropping the last owner.
    Status newInstance(std::shared_ptr<Unit>* out) const;

    Component(ComponentDescription d, std::string name, Factory f)
        : description_(d), name_(std::move(name)), factory_(std::move(f)) {}

private:
    ComponentDescription description_;
    std::string name_;
    Factory factory_;
    bool unregistered_ = false;  // guarded by the registry's lock
};

}  // namespace audio
