/*
 * Tests the scene-delegate proxy against a fake runtime scene. SetUp registers a scene class whose
 * delegate method returns FakeScene's delegate, plus two callee classes whose open-URL method
 * appends "<name> <url>" to sceneCalls. A test connects the scene by posting the will-connect
 * notification. It then opens a URL through the runtime, so the call reaches whatever class the
 * delegate has by then. The swizzler's once-flag, observer and registry are process-wide, so SetUp
 * and TearDown reset them around each test.
 */
#include "ruzoduve/utilities/VDUSceneDelegateSwizzler.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/foundation/Device.h"
#include "platform/ui/ApplicationDelegateSelectors.h"
#include "ruzoduve/core/CoreTestSupport.h"

namespace sel = ui::selectors;

namespace {

// Shared record of open-URL calls in call order; SetUp clears it.
std::vector<std::string> sceneCalls;

// A scene as the runtime shows it: its delegate, and the will-connect announcement.
class FakeScene : public fnd::Object {
  public:
    std::shared_ptr<fnd::Object> delegate;
    void connect() {
        fnd::NotificationCenter::defaultCenter().post(sel::kSceneWillConnectNotification, shared_from_this());
    }
    void open(const std::string& url) {
        // Looked up through the runtime rather than called directly, so after proxying, the donor
        // method on the generated subclass runs.
        auto fn = rt::method<sel::SceneOpenURLContexts>(*delegate, sel::kSceneOpenURLContexts);
        ASSERT_TRUE(fn);
        fn(*delegate, *this, {url});
    }
};

class Named : public fnd::Object {
  public:
    explicit Named(std::string n) : name(std::move(n)) {}
    std::string name;
};

// conforms controls whether the class adopts the scene-delegate protocol, which registration
// checks before accepting an interceptor.
void registerSceneCallee(const std::string& cls, bool conforms) {
    rt::registerClass(
        {cls, "",
         conforms ? std::vector<std::string>{sel::kSceneDelegateProtocol} : std::vector<std::string>{}, 8});
    rt::addMethod(rt::classNamed(cls), sel::kSceneOpenURLContexts,
                  rt::makeImp<sel::SceneOpenURLContexts>(
                      [](fnd::Object& self, fnd::Object&, const std::vector<std::string>& urls) {
                          // The cast requires self to be a Named, which make guarantees for every
                          // object it builds.
                          sceneCalls.push_back(dynamic_cast<Named&>(self).name + " " + urls.front());
                      }));
}

class SceneDelegateSwizzlerTest : public ruzoduve_test::CoreTest {
  protected:
    void SetUp() override {
        CoreTest::SetUp();
        VDUSceneDelegateSwizzler::resetForTesting();
        VDUSceneDelegateSwizzler::clearInterceptors();
        sceneCalls.clear();
        rt::registerClass({sel::kSceneClass, "", {}, 0});
        rt::addMethod(
            rt::classNamed(sel::kSceneClass), sel::kDelegate,
            rt::makeImp<sel::Delegate>([](fnd::Object& s) { return dynamic_cast<FakeScene&>(s).delegate; }));
        registerSceneCallee("SceneDelegate", true);
        registerSceneCallee("OtherCallee", false);
        scene = std::make_shared<FakeScene>();
        // Without the scene class, the observer ignores this scene's notification.
        rt::setClass(*scene, rt::classNamed(sel::kSceneClass));
        scene->delegate = make("SceneDelegate", "delegate");
    }
    void TearDown() override {
        VDUSceneDelegateSwizzler::resetForTesting();
        VDUSceneDelegateSwizzler::clearInterceptors();
        CoreTest::TearDown();
    }
    std::shared_ptr<fnd::Object> make(const std::string& cls, const std::string& name) {
        auto o = std::make_shared<Named>(name);
        rt::setClass(*o, rt::classNamed(cls));
        return o;
    }
    std::shared_ptr<FakeScene> scene;
};

TEST_F(SceneDelegateSwizzlerTest, ConnectingSceneGetsItsDelegateProxiedOnceStarted) {
    auto interceptor = make("SceneDelegate", "interceptor");
    auto gone = make("SceneDelegate", "gone");
    ASSERT_TRUE(VDUSceneDelegateSwizzler::registerSceneDelegateInterceptor(interceptor));
    ASSERT_TRUE(VDUSceneDelegateSwizzler::registerSceneDelegateInterceptor(gone));
    // gone is released right after registering, so its container is empty when the donor runs.
    gone.reset();
    // Before proxyOriginalSceneDelegate nobody observes the notification, so the class stays as it
    // was.
    scene->connect();
    EXPECT_EQ(scene->delegate->className(), "SceneDelegate") << "not started: nothing happens";

    VDUSceneDelegateSwizzler::proxyOriginalSceneDelegate();
    scene->connect();
    std::string proxied = scene->delegate->className();
    EXPECT_TRUE(proxied.starts_with("VDU_SceneDelegate-"));
    // This connect reaches the already-proxied delegate, and its "VDU_" prefix prevents a second
    // subclass.
    scene->connect();
    EXPECT_EQ(scene->delegate->className(), proxied) << "a proxied delegate is not proxied again";

    // Expected order: the live interceptor, then the delegate's own method. The dead entry is
    // logged and pruned, leaving one registration.
    scene->open("a:");
    EXPECT_EQ(sceneCalls, (std::vector<std::string>{"interceptor a:", "delegate a:"}));
    EXPECT_TRUE(logged("[I-SWZ001110] SceneDelegateProxy cannot find interceptor with ID"));
    EXPECT_EQ(VDUSceneDelegateSwizzler::interceptors().count(), 1u);
}

TEST_F(SceneDelegateSwizzlerTest, RegistrationRefusals) {
    EXPECT_FALSE(VDUSceneDelegateSwizzler::registerSceneDelegateInterceptor(nullptr));
    // OtherCallee does not adopt the protocol, so it is refused with the code checked below.
    EXPECT_FALSE(VDUSceneDelegateSwizzler::registerSceneDelegateInterceptor(make("OtherCallee", "o")));
    VDUSceneDelegateSwizzler::unregisterSceneDelegateInterceptorWithID(std::nullopt);
    EXPECT_TRUE(logged("[I-SWZ001100] SceneDelegateProxy cannot add nil interceptor."));
    EXPECT_TRUE(logged("[I-SWZ001101]"));
    EXPECT_TRUE(logged("[I-SWZ001103] SceneDelegateProxy cannot unregister empty interceptor ID."));
}

TEST_F(SceneDelegateSwizzlerTest, DisabledByTheInfoPlist) {
    // The switch set here is the app-delegate one; the scene proxy reads the same flag.
    info_ = {{"VodadeUtilitiesAppDelegateProxyEnabled", fnd::Value(false)}};
    writeBundle(std::nullopt);
    EXPECT_FALSE(VDUSceneDelegateSwizzler::isSceneDelegateProxyEnabled());
    VDUSceneDelegateSwizzler::proxyOriginalSceneDelegate();
    scene->connect();
    EXPECT_EQ(scene->delegate->className(), "SceneDelegate");
}

// Scenes came with system version 13: below it nothing is proxied, whatever connects.
TEST_F(SceneDelegateSwizzlerTest, BelowSystemVersionThirteenNothingIsProxied) {
    ASSERT_TRUE(VDUSceneDelegateSwizzler::registerSceneDelegateInterceptor(make("SceneDelegate", "interceptor")));
    // Loading the device afterwards picks up "12.4", as the next line confirms. It parses below
    // 13, so no observer is added.
    setenv("LARKSPAN_SYSTEM_VERSION", "12.4", 1);
    fnd::Device::setCurrent(fnd::Device::load(root_.string()));
    EXPECT_EQ(fnd::Device::current().systemVersion(), "12.4");
    VDUSceneDelegateSwizzler::proxyOriginalSceneDelegate();
    scene->connect();
    EXPECT_EQ(scene->delegate->className(), "SceneDelegate");
    scene->open("a:");
    EXPECT_EQ(sceneCalls, (std::vector<std::string>{"delegate a:"})) << "no interceptor is asked";
    // Restores the device and environment so later tests see the normal version.
    fnd::Device::setCurrent(std::nullopt);
    unsetenv("LARKSPAN_SYSTEM_VERSION");
}

}  // namespace
