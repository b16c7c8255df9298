/*
 * Tests that Scene posts its lifecycle notifications with itself as the object and reaches its
 * delegate through the runtime. Observers are registered with a null object, so they see posts
 * from any sender. Each test removes its observers before checking what was recorded.
 */
#include "platform/ui/Scene.h"

#include <gtest/gtest.h>

#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "platform/ui/ApplicationDelegateSelectors.h"

namespace ui {
namespace {

namespace sel = selectors;

TEST(Scene, AnnouncesItWillConnectAndHandsURLsToItsDelegate) {
    auto scene = std::make_shared<Scene>();
    std::vector<std::string> seen;
    auto token = fnd::NotificationCenter::defaultCenter().addObserver(
        sel::kSceneWillConnectNotification, static_cast<const void*>(nullptr),
        [&](const fnd::Notification& n) { seen.push_back(n.objectRef == scene ? "scene" : "other"); });
    scene->connect();
    fnd::NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(seen, std::vector<std::string>{"scene"});

    // Defines a runtime class adopting the scene delegate protocol. Its openURLContexts records
    // the first URL and whether the scene passed in was this one.
    rt::registerClass({"TestSceneDelegate", "", {sel::kSceneDelegateProtocol}, 0});
    rt::addMethod(rt::classNamed("TestSceneDelegate"), sel::kSceneOpenURLContexts,
                  rt::makeImp<sel::SceneOpenURLContexts>(
                      [&](fnd::Object&, fnd::Object& s, const std::vector<std::string>& urls) {
                          seen.push_back(urls.front() + (&s == scene.get() ? " from the scene" : ""));
                      }));
    auto delegate = std::make_shared<fnd::Object>();
    // A plain object answers openURLContexts only after its runtime class is set.
    rt::setClass(*delegate, rt::classNamed("TestSceneDelegate"));
    scene->setDelegate(delegate);
    scene->openURLs({"a:"});
    EXPECT_EQ(seen.back(), "a: from the scene");
    // The delegate method registered by Scene must return the same shared pointer.
    auto viaRuntime = rt::method<sel::Delegate>(*scene, sel::kDelegate);
    ASSERT_TRUE(viaRuntime);
    EXPECT_EQ(viaRuntime(*scene), delegate);
}

TEST(Scene, AnnouncesForegroundAndDeactivationWithItselfAsTheObject) {
    auto scene = std::make_shared<Scene>();
    std::vector<std::string> seen;
    auto& center = fnd::NotificationCenter::defaultCenter();
    auto record = [&](const char* what) {
        // Each observer captures its label by value, and the vector and scene by reference.
        return [&seen, &scene, what](const fnd::Notification& n) {
            seen.push_back(std::string(what) + (n.objectRef == scene ? "" : " (other object)"));
        };
    };
    auto a = center.addObserver(sel::kSceneWillDeactivateNotification, static_cast<const void*>(nullptr),
                                record("deactivate"));
    auto b = center.addObserver(sel::kSceneWillEnterForegroundNotification, static_cast<const void*>(nullptr),
                                record("foreground"));
    scene->willDeactivate();
    scene->willEnterForeground();
    center.removeObserver(a);
    center.removeObserver(b);
    // The order follows the calls: deactivate first, then foreground.
    EXPECT_EQ(seen, (std::vector<std::string>{"deactivate", "foreground"}));
}

}  // namespace
}  // namespace ui
