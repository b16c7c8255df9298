#pragma once
// PVNetworkStart — when the app starts to publish itself and browse on the bus.
//
// What a caller may rely on:
// - The deferred start runs once, on a later main-queue turn than the controller's
//   creation (after the app added its ports): it starts when "PVDidEnableNetworking" is
//   set, or on a system below 14; on 14 or later only an app with an audio receiver port
//   starts, and not when the Info.plist's "PVShouldDeferNetworkStart" is YES.
// - Later starts go through the app's preparation hook (unless networking was enabled
//   before): a launch URL whose scheme ends in ".pavirel" (which also makes the app a member
//   of the hub's session), and one of the app's sender or filter ports hosted by the hub.
// - The network starts once: a started registry is never started again, and once started
//   "PVDidEnableNetworking" stays YES, so a later launch starts at once.
// Main thread.

#include "platform/dispatch/Cancellable.h"
#include "platform/foundation/NotificationCenter.h"

class PVPavirelController;

inline constexpr const char* kPVDidEnableNetworkingKey = "PVDidEnableNetworking";

class PVNetworkStart {
  public:
    explicit PVNetworkStart(PVPavirelController& controller) : c_(controller) {}

    void scheduleDeferredStart();
    void deferredStart();
    void startNetworkCommunications();
    void conditionallyStartNetworkCommunications();
    void applicationDidFinishLaunching(const fnd::Notification& notification);
    void startThroughHook();
    bool started() const;
    bool deferredStartRan() const { return deferredRan_; }

  private:
    PVPavirelController& c_;
    dispatch::Cancellable deferred_;
    bool deferredRan_ = false;
};
