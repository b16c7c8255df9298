#pragma once
// ZVRCORLifecycle — turns the application wrapper's notifications into life-cycle calls,
// in this order: the shared transformer, the shared upload coordinator, the shared
// registrar (which passes them to every uploader, then every storage). So termination
// drains pending transforms first, then stops the timer, then drains the storage.

#include "platform/foundation/NotificationCenter.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"

class ZVRCORLifecycle {
  public:
    static ZVRCORLifecycle& sharedInstance();
    static void load() { sharedInstance(); }

    ZVRCORLifecycle();
    ~ZVRCORLifecycle();

    void applicationDidEnterBackground();
    void applicationWillEnterForeground();
    void applicationWillTerminate();

  private:
    fnd::NotificationCenter::Token observers_[3];
};
