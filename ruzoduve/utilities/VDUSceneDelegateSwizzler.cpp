/*
 * Proxies scene delegates. Once started, a notification observer catches each scene that is about
 * to connect, and proxySceneDelegateIfNeeded switches its delegate's class to a newly made
 * subclass carrying the donor's open-URL method. That method reads the original implementation
 * saved on the delegate as an associated object. It calls each live registered interceptor in
 * sequence order, then the original. Interceptors sit in a process-wide registry keyed by an ID
 * built from their address, held in zeroing weak containers, and dead entries are pruned when the
 * donor meets them. The start-once flag and the observer token share a mutex-guarded state that
 * resetForTesting clears.
 */
#include "ruzoduve/utilities/VDUSceneDelegateSwizzler.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "platform/foundation/Device.h"
#include "platform/foundation/UUID.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "ruzoduve/utilities/VDUAppDelegateSwizzler.h"
#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"
#include "ruzoduve/utilities/VDULogger.h"

namespace sceneSel = ui::selectors;

namespace {

constexpr const char* kSceneService = "[VodadeUtilities/SceneDelegateSwizzler]";
constexpr const char* kSceneDonorClass = "VDUSceneDelegateSwizzler";

std::string sceneCode(long number) {
    return VDUFormat("I-SWZ%06ld", number);
}

// Only the addresses of these two constants are used, as keys for the objects attached to a
// proxied delegate. They are distinct objects, so the keys differ even though both values are 0.
const char kSceneRealImplementationsKey = 0;
const char kSceneRealClassKey = 0;
using SceneRealImplementations = std::map<std::string, rt::Imp, std::less<>>;
struct SceneRealClass {
    rt::Class* cls = nullptr;
};

// Guarded by mutex. started lets proxyOriginalSceneDelegate act once. token keeps the will-connect
// observer so resetForTesting can remove it.
struct SceneProxyState {
    std::mutex mutex;
    bool started = false;
    fnd::NotificationCenter::Token token;
};

// Allocated on first use and never freed, so it stays usable at any point, including during static
// destruction.
SceneProxyState& sceneState() {
    static SceneProxyState* s = new SceneProxyState;
    return *s;
}

// Installed as the proxy subclass's open-URL method. self is the proxied delegate, whose
// associated map holds the implementation its real class had.
void donorSceneOpenURLContexts(fnd::Object& self, fnd::Object& scene, const std::vector<std::string>& urls) {
    rt::Imp own;
    if (auto imps = self.associatedObject<SceneRealImplementations>(&kSceneRealImplementationsKey)) {
        auto it = imps->find(sceneSel::kSceneOpenURLContexts);
        if (it != imps->end()) own = it->second;
    }
    // Works on a copy of the registry, so removing a dead entry inside the loop does not disturb
    // the iteration.
    auto snapshot = VDUSceneDelegateSwizzler::interceptors().dictionary();
    std::vector<std::pair<std::string, std::shared_ptr<VDUSceneZeroingWeakContainer>>> ordered(
        snapshot.begin(), snapshot.end());
    // Sorting by each container's sequence value makes calls follow that sequence rather than ID
    // order. An empty container sorts as 0, first.
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
        return (a.second ? a.second->sequence() : 0) < (b.second ? b.second->sequence() : 0);
    });
    for (const auto& [id, container] : ordered) {
        auto interceptor = container ? container->object() : nullptr;
        // An interceptor whose object has been released is logged and dropped from the registry
        // for good.
        if (!interceptor) {
            VDULogWarning(kSceneService, false, sceneCode(1110),
                          "SceneDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.",
                          id);
            VDUSceneDelegateSwizzler::interceptors().removeObjectForKey(id);
            continue;
        }
        // Interceptors that do not conform, or that lack the method, are skipped without a log.
        if (!rt::conformsTo(rt::classOf(*interceptor), sceneSel::kSceneDelegateProtocol)) continue;
        if (auto fn =
                rt::method<sceneSel::SceneOpenURLContexts>(*interceptor, sceneSel::kSceneOpenURLContexts))
            fn(*interceptor, scene, urls);
    }
    // The delegate's own implementation runs last, and only if its real class had one when the
    // proxy was made.
    if (own)
        if (auto* fn = own->function<sceneSel::SceneOpenURLContexts>()) (*fn)(self, scene, urls);
}

// Creates the donor class once. If it already exists, or registration fails, nothing is added.
void registerSceneDonors() {
    if (rt::classExists(kSceneDonorClass)) return;
    if (!rt::registerClass({kSceneDonorClass, "", {}, 0})) return;
    rt::addMethod(rt::classNamed(kSceneDonorClass), sceneSel::kSceneOpenURLContexts,
                  rt::makeImp<sceneSel::SceneOpenURLContexts>(donorSceneOpenURLContexts));
}

}  // namespace

// Shares the app-delegate proxy's switch, so one Info.plist flag controls both proxies.
bool VDUSceneDelegateSwizzler::isSceneDelegateProxyEnabled() {
    return VDUAppDelegateSwizzler::isAppDelegateProxyEnabled();
}

std::string VDUSceneDelegateSwizzler::correctSceneDelegateProxyKey() {
    return VDUAppDelegateSwizzler::correctAppDelegateProxyKey();
}

VDUSceneDelegateSwizzler::Registry& VDUSceneDelegateSwizzler::interceptors() {
    static Registry* registry = new Registry;
    return *registry;
}

void VDUSceneDelegateSwizzler::clearInterceptors() {
    interceptors().removeAllObjects();
}

// Null and non-conforming objects are refused with an error log and no ID. The ID is "VDU_"
// followed by the object's address, so registering the same object twice yields the same ID.
std::optional<std::string> VDUSceneDelegateSwizzler::registerSceneDelegateInterceptor(
    const std::shared_ptr<fnd::Object>& interceptor) {
    if (!interceptor) {
        VDULogError(kSceneService, false, sceneCode(1100), "SceneDelegateProxy cannot add nil interceptor.");
        return std::nullopt;
    }
    if (!rt::conformsTo(rt::classOf(*interceptor), sceneSel::kSceneDelegateProtocol)) {
        VDULogError(kSceneService, false, sceneCode(1101),
                    "SceneDelegateProxy interceptor does not conform to UISceneDelegate");
        return std::nullopt;
    }
    std::string id = VDUFormat("%@%p", "VDU_", static_cast<const void*>(interceptor.get()));
    if (id.empty()) {
        VDULogError(kSceneService, false, sceneCode(1102),
                    "SceneDelegateProxy cannot create Interceptor ID.");
        return std::nullopt;
    }
    interceptors().setObject(std::make_shared<VDUSceneZeroingWeakContainer>(interceptor), id);
    return id;
}

// A missing ID, an unknown ID, or one whose object is already gone is logged as an error. In the
// last case the entry stays until the donor prunes it.
void VDUSceneDelegateSwizzler::unregisterSceneDelegateInterceptorWithID(
    const std::optional<std::string>& id) {
    if (!id) {
        VDULogError(kSceneService, false, sceneCode(1103),
                    "SceneDelegateProxy cannot unregister empty interceptor ID.");
        return;
    }
    auto container = interceptors().objectForKey(*id);
    if (!container || !*container || !(*container)->object()) {
        VDULogError(
            kSceneService, false, sceneCode(1104),
            "SceneDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID %@",
            *id);
        return;
    }
    interceptors().removeObjectForKey(*id);
}

void VDUSceneDelegateSwizzler::proxyOriginalSceneDelegate() {
    // App extensions return before the once-flag is touched.
    if (VDUAppEnvironmentUtil::isAppExtension()) return;
    auto& s = sceneState();
    std::lock_guard lock(s.mutex);
    if (s.started) return;
    // The flag is set before the version and switch checks. After a refusal, later calls do
    // nothing until resetForTesting.
    s.started = true;
    // The version string is read as a number: "12.4" gives 12.4, below 13.0, so no observer is
    // added. A string that atof cannot parse gives 0 and also stops here.
    if (std::atof(fnd::Device::current().systemVersion().c_str()) < 13.0 || !isSceneDelegateProxyEnabled())
        return;
    s.token = fnd::NotificationCenter::defaultCenter().addObserver(
        sceneSel::kSceneWillConnectNotification, static_cast<const void*>(nullptr),
        [](const fnd::Notification& n) {
            auto scene = n.objectRef;
            // Only objects whose class descends from the scene class are handled; anything else is
            // ignored.
            if (!scene || !rt::isSubclass(rt::nameOf(rt::classOf(*scene)), sceneSel::kSceneClass)) return;
            auto delegate = rt::method<sceneSel::Delegate>(*scene, sceneSel::kDelegate);
            if (delegate) proxySceneDelegateIfNeeded(delegate(*scene));
        });
}

// Returns without change for a null delegate, a class-less one, or one already proxied, whose
// class name starts with "VDU_".
void VDUSceneDelegateSwizzler::proxySceneDelegateIfNeeded(const std::shared_ptr<fnd::Object>& delegate) {
    if (!delegate) return;
    rt::Class* real = rt::classOf(*delegate);
    std::string realName = rt::nameOf(real);
    if (!real || realName.starts_with("VDU_")) return;
    registerSceneDonors();
    // A random UUID makes the subclass name unique per proxied delegate, for example
    // "VDU_SceneDelegate-" followed by the UUID string.
    std::string name = VDUFormat("%@-%@", "VDU_" + realName, fnd::UUID::random().string());
    rt::Class* subclass = rt::classExists(name) ? nullptr : rt::allocateClassPair(real, name);
    if (!subclass) {
        VDULogError(kSceneService, false, sceneCode(1114),
                    "Cannot create a proxy for Scene Delegate. Subclass already exists. Original Class: %@, "
                    "subclass: %@",
                    realName, name);
        return;
    }
    // The donor's method is copied onto the new subclass. A failure is only logged.
    if (!rt::addMethod(
            subclass, sceneSel::kSceneOpenURLContexts,
            rt::ownMethodImplementation(rt::classNamed(kSceneDonorClass), sceneSel::kSceneOpenURLContexts)))
        VDULogWarning(kSceneService, false, sceneCode(1109),
                      "Cannot copy method to destination selector %@ as it already exists",
                      std::string(sceneSel::kSceneOpenURLContexts));
    // Saves the real class's current implementation, inherited ones included, so the donor can
    // call it after the interceptors. It is null when the class has none.
    SceneRealImplementations imps;
    imps[sceneSel::kSceneOpenURLContexts] = rt::methodImplementation(real, sceneSel::kSceneOpenURLContexts);
    delegate->setAssociatedObject(&kSceneRealImplementationsKey,
                                  std::make_shared<SceneRealImplementations>(imps));
    delegate->setAssociatedObject(&kSceneRealClassKey,
                                  std::make_shared<SceneRealClass>(SceneRealClass{real}));
    // The class is switched only when the instance sizes match. Otherwise the delegate keeps its
    // real class.
    if (rt::instanceSize(subclass) != rt::instanceSize(real)) {
        VDULogError(
            kSceneService, false, sceneCode(1114),
            "Cannot create subclass of Scene Delegate, because the created subclass is not the same size. %@",
            realName);
        return;
    }
    rt::registerClassPair(subclass);
    if (rt::setClass(*delegate, subclass))
        VDULogDebug(kSceneService, false, sceneCode(1114),
                    "Successfully created Scene Delegate Proxy automatically. To disable the proxy, set the "
                    "flag %@ to "
                    "NO (Boolean) in the Info.plist",
                    correctSceneDelegateProxyKey());
}

void VDUSceneDelegateSwizzler::resetForTesting() {
    // The token is moved out under the lock, and the observer is removed after the lock is
    // released. The once-flag is cleared, so a later start runs again.
    fnd::NotificationCenter::Token token;
    {
        auto& s = sceneState();
        std::lock_guard lock(s.mutex);
        s.started = false;
        token = std::move(s.token);
        s.token = {};
    }
    if (token) fnd::NotificationCenter::defaultCenter().removeObserver(token);
}
