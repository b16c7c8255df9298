#pragma once
// VDUSceneDelegateSwizzler — the scene-delegate counterpart of VDUAppDelegateSwizzler:
// once started, every scene that announces it will connect has its delegate's class
// changed in place to a generated subclass "VDU_<Class>-<UUID>" whose
// "scene:openURLContexts:" calls each live registered interceptor (adopting the
// scene-delegate protocol), in registration order, and then the delegate's own
// implementation (inherited ones included). Nothing in the app starts it.
//
// Registration, IDs ("VDU_0x…"), weak holding and the Info.plist switches follow the
// app-delegate proxy. A delegate whose class name begins with "VDU_" is not proxied again.
// Every failure leaves the delegate working unchanged.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "ruzoduve/utilities/VDUMutableDictionary.h"
#include "ruzoduve/utilities/VDUZeroingWeakContainer.h"

class VDUSceneZeroingWeakContainer : public VDUZeroingWeakContainer {
  public:
    using VDUZeroingWeakContainer::VDUZeroingWeakContainer;
};

class VDUSceneDelegateSwizzler {
  public:
    using Registry = VDUMutableDictionary<std::string, std::shared_ptr<VDUSceneZeroingWeakContainer>>;

    static bool isSceneDelegateProxyEnabled();
    // Outside app extensions, once, when enabled: proxies the delegate of every scene that
    // will connect from now on.
    static void proxyOriginalSceneDelegate();
    static void proxySceneDelegateIfNeeded(const std::shared_ptr<fnd::Object>& delegate);
    static std::optional<std::string> registerSceneDelegateInterceptor(
        const std::shared_ptr<fnd::Object>& interceptor);
    static void unregisterSceneDelegateInterceptorWithID(const std::optional<std::string>& interceptorID);
    static void clearInterceptors();
    static std::string correctSceneDelegateProxyKey();
    static Registry& interceptors();
    // Stops observing scenes and forgets the once-guard (tests).
    static void resetForTesting();
};
