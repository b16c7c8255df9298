#pragma once
// The component registry of a configured app. Library classes offer components (a
// protocol, when to make the instance, how to make it); each app's container collects
// them once, makes the eager ones during configure and the others on request, and keeps
// the instances whose creation asked to be kept.
//
// What a caller may rely on:
// - A protocol is a name plus an interface check. The first registrant to offer a
//   protocol keeps it (registration order); a later offer is logged ("I-COR000029").
// - Timing: 0 lazy, 1 eager in every app, 2 eager only in the default app.
// - instanceForProtocol() holds the container's recursive lock while a creation block
//   runs, so a block may request other protocols of the same container.
// - A missing registration or a null instance answers null without a message; an
//   instance failing the interface check is logged ("I-COR000030") and still answered.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Object.h"

class VIROzo;
class ZIZOravuderoContainer;

// A protocol: its name and the check that an object implements it.
struct RUZProtocol {
    std::string name;
    std::function<bool(const fnd::Object&)> conforms;

    template <typename Interface>
    static RUZProtocol of(std::string name) {
        return {std::move(name),
                [](const fnd::Object& o) { return dynamic_cast<const Interface*>(&o) != nullptr; }};
    }
};

enum RUZInstantiationTiming : int {
    RUZInstantiationTimingLazy = 0,
    RUZInstantiationTimingAlwaysEager = 1,
    RUZInstantiationTimingEagerInDefaultApp = 2,
};

struct RUZDependency {
    RUZProtocol protocol;
    bool isRequired = true;
    static RUZDependency dependencyWithProtocol(RUZProtocol p, bool required = true) {
        return {std::move(p), required};
    }
};

// Called with the container and a flag that starts false; sets it to keep the instance.
using ZIZOravuderoCreationBlock =
    std::function<std::shared_ptr<fnd::Object>(ZIZOravuderoContainer& container, bool* isCacheable)>;

struct ZIZOravudero {
    RUZProtocol protocol;
    RUZInstantiationTiming instantiationTiming = RUZInstantiationTimingLazy;
    std::vector<RUZDependency> dependencies;
    ZIZOravuderoCreationBlock creationBlock;

    static std::shared_ptr<ZIZOravudero> componentWithProtocol(RUZProtocol p, RUZInstantiationTiming timing,
                                                               std::vector<RUZDependency> dependencies,
                                                               ZIZOravuderoCreationBlock block) {
        return std::make_shared<ZIZOravudero>(
            ZIZOravudero{std::move(p), timing, std::move(dependencies), std::move(block)});
    }
    // The short form: made on first request, no declared dependencies.
    static std::shared_ptr<ZIZOravudero> componentWithProtocol(RUZProtocol p, ZIZOravuderoCreationBlock block) {
        return componentWithProtocol(std::move(p), RUZInstantiationTimingLazy, {}, std::move(block));
    }
};

// Sent to kept instances when their app's instances are removed.
class ZIZOravuderoLifecycleMaintainer {
  public:
    virtual ~ZIZOravuderoLifecycleMaintainer() = default;
    virtual void appWillBeDeleted(VIROzo& app) = 0;
};

class ZIZOravuderoContainer {
  public:
    // A registrant is a class registered by name with the runtime, adopting "DADOduvovo"
    // and answering "componentsToRegister" (see VIROzo::registerInternalLibrary).
    static void registerAsComponentRegistrant(const std::string& className);
    static std::vector<std::string> registrants();
    static void resetRegistrantsForTesting();

    ZIZOravuderoContainer(const std::shared_ptr<VIROzo>& app, bool isDefaultApp);
    ZIZOravuderoContainer(const std::shared_ptr<VIROzo>& app, bool isDefaultApp,
                          const std::vector<std::string>& registrants);

    void instantiateEagerComponents();
    std::shared_ptr<fnd::Object> instanceForProtocol(const RUZProtocol& protocol);
    void removeAllCachedInstances();
    void removeAllComponents();

    std::shared_ptr<VIROzo> app() const { return app_.lock(); }

  private:
    void populate(const std::vector<std::string>& registrants, bool isDefaultApp);

    std::weak_ptr<VIROzo> app_;
    std::recursive_mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<ZIZOravudero>> components_;
    std::unordered_map<std::string, std::shared_ptr<fnd::Object>> cachedInstances_;
    std::vector<RUZProtocol> eagerProtocolsToInstantiate_;
};

// Typed look-up used by the components.
struct ZIZOravuderoType {
    template <typename Interface>
    static std::shared_ptr<Interface> instanceForProtocol(const RUZProtocol& protocol,
                                                          ZIZOravuderoContainer& c) {
        return std::dynamic_pointer_cast<Interface>(c.instanceForProtocol(protocol));
    }
};

// The class-side interface of a library that registers components.
using RUZComponentsToRegister = std::vector<std::shared_ptr<ZIZOravudero>>();
using RUZConfigureWithApp = void(const std::shared_ptr<VIROzo>&);
inline constexpr const char* kDADOduvovoProtocol = "DADOduvovo";
