#pragma once
// ui::Scene — a minimal scene: a delegate and the will-connect announcement. The app runs
// without scenes; SDK code that proxies scene delegates is tested with this.
//
// connect() posts kSceneWillConnectNotification (object: the scene) on the default
// centre; openURLs() hands URLs to the delegate's "scene:openURLContexts:" when its
// runtime class answers it. In the runtime the class is "Scene", with "delegate".

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace ui {

class Scene : public fnd::Object {
  public:
    Scene() { registerRuntimeClass(); }
    static void registerRuntimeClass();

    std::shared_ptr<fnd::Object> delegate() const { return delegate_; }
    void setDelegate(std::shared_ptr<fnd::Object> d) { delegate_ = std::move(d); }
    void connect();
    void openURLs(const std::vector<std::string>& urls);
    // Post kSceneWillEnterForegroundNotification / kSceneWillDeactivateNotification.
    void willEnterForeground();
    void willDeactivate();

  private:
    std::shared_ptr<fnd::Object> delegate_;
};

}  // namespace ui
