#pragma once
// VZAScreenViewReporter — the screen the user sees and whether the app is active, as the
// measurement controller reads them from its worker queue.
//
// What a caller may rely on (this form: the state the controller reads; the view
// controller hooks and screen-view events come with the reporters):
// - The shared instance follows the application's did-become-active and
//   will-resign-active notifications; reads are safe from any thread.
// - screenParameters() holds only "_si", "_sc" and "_sn" of the current screen.

#include <atomic>
#include <mutex>

#include "analytics/model/VZAValue.h"
#include "platform/foundation/NotificationCenter.h"

class VZAScreenViewReporter {
  public:
    static VZAScreenViewReporter& sharedInstance();

    bool isAppActive() const { return appActive_.load(); }
    void setAppActive(bool active) { appActive_.store(active); }
    VZAParameters screenParameters() const;
    void setScreenParameters(VZAParameters parameters);

  private:
    VZAScreenViewReporter();
    std::atomic<bool> appActive_{true};
    mutable std::mutex mutex_;
    VZAParameters screenParameters_;
    fnd::NotificationCenter::Token becomeActive_, resignActive_;
};
