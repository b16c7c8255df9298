#pragma once
// VZAControllerCalls — what the shared reporters ask of the process's running measurement
// controller (the conditional-property controller and the screen view reporter read it at
// each call, since they outlive any one controller). The controller installs its own when
// the library loads, so the reporters never name it.
//
// What a caller may rely on:
// - shared() is the installed calls from the first moment the controller is in the
//   program; in a program without it, this base, which answers as when no controller
//   exists (nothing, null, false) and writes nothing.
// - hasController() never creates a controller or logs; every other call reaches the
//   shared controller as VZAMeasurement::sharedInstance() does.

#include <memory>

#include "analytics/model/VZAEvent.h"

class VZADatabase;
class VZAScheduler;
class VZASessionReporter;

class VZAControllerCalls {
  public:
    virtual ~VZAControllerCalls() = default;

    // The installed calls (kept for the process; install once, never deleted).
    static VZAControllerCalls& shared();
    static void install(VZAControllerCalls* calls);

    // Whether a shared controller was created and exists.
    virtual bool hasController();
    // Whether the shared controller exists and collection is on.
    virtual bool controllerIsEnabled();
    virtual VZADatabase* database();
    virtual std::shared_ptr<VZAScheduler> scheduler();
    virtual std::shared_ptr<VZASessionReporter> sessionReporter();
    // Worker queue: the event as the controller writes its own.
    virtual void writeEventOnWorkerQueue(VZAEvent event);
};
