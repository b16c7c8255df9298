/*
 * Gives Scene a runtime class with a "delegate" method. A scene posts lifecycle notifications and
 * forwards URLs through a runtime lookup on its delegate. The posts pass shared_from_this(), so a
 * scene must already be held by a shared_ptr when they are called.
 */
#include "platform/ui/Scene.h"

#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"

namespace ui {

void Scene::registerRuntimeClass() {
    namespace sel = selectors;
    // Registration runs only once; if registerClass fails, the method is not added.
    if (rt::classExists(sel::kSceneClass)) return;
    if (!rt::registerClass({sel::kSceneClass, "", {}, sizeof(Scene)})) return;
    rt::addMethod(rt::classNamed(sel::kSceneClass), sel::kDelegate,
                  rt::makeImp<sel::Delegate>([](fnd::Object& self) -> std::shared_ptr<fnd::Object> {
                      auto* scene = dynamic_cast<Scene*>(&self);
                      return scene ? scene->delegate() : nullptr;
                  }));
}

void Scene::connect() {
    fnd::NotificationCenter::defaultCenter().post(selectors::kSceneWillConnectNotification,
                                                  shared_from_this());
}

void Scene::willEnterForeground() {
    fnd::NotificationCenter::defaultCenter().post(selectors::kSceneWillEnterForegroundNotification,
                                                  shared_from_this());
}

void Scene::willDeactivate() {
    fnd::NotificationCenter::defaultCenter().post(selectors::kSceneWillDeactivateNotification, shared_from_this());
}

void Scene::openURLs(const std::vector<std::string>& urls) {
    // The local copy keeps the delegate alive for the call. A delegate whose class lacks the
    // method gets nothing.
    auto d = delegate_;
    if (!d) return;
    if (auto fn = rt::method<selectors::SceneOpenURLContexts>(*d, selectors::kSceneOpenURLContexts))
        fn(*d, *this, urls);
}

}  // namespace ui
