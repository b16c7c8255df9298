#pragma once
// ZVZManagerData — the crash reporter's long-lived shared objects, built once by the facade
// and handed to the report manager, the existing-report manager and the report uploader.
//
// What a caller may rely on:
// - The application identity model is the one given (the executable is read and
//   fingerprinted once per start-up, by whoever made it); the install identity and
//   execution identity models are made here (the install identity over the given
//   installations client).
// - The work queue runs one operation at a time on the serial start-up queue
//   ("com.vodade.ruzoduve.zerozidevez.startup"), so start-up steps and report operations
//   never overlap.
#include <memory>
#include <string>

#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/Queue.h"

class VADAradovazivuvs;
class RUZAnalyticsInterop;
class ZVRCORTransport;
class ZVZFileManager;
class ZVZDataCollectionArbiter;
class ZVZApplicationIdentifierModel;
class ZVZInstallIdentifierModel;
class ZVZExecutionIdentifierModel;
class ZVZSettings;

inline constexpr const char* kZVZWorkQueueName = "com.vodade.ruzoduve.zerozidevez.ios.work-queue";
inline constexpr const char* kZVZStartupQueueLabel = "com.vodade.ruzoduve.zerozidevez.startup";

class ZVZManagerData {
  public:
    ZVZManagerData(std::string vodadeAppID, std::shared_ptr<ZVRCORTransport> vodadeTransport,
                   std::shared_ptr<VADAradovazivuvs> installations,
                   std::shared_ptr<RUZAnalyticsInterop> analytics,
                   std::shared_ptr<ZVZFileManager> fileManager,
                   std::shared_ptr<ZVZDataCollectionArbiter> dataArbiter,
                   std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel,
                   std::shared_ptr<ZVZSettings> settings);

    const std::string& vodadeAppID() const { return vodadeAppID_; }

#define ZVZ_MANAGER_DATA_FIELD(Type, name, Name)  \
    const std::shared_ptr<Type>& name() const {   \
        return name##_;                           \
    }                                             \
    void set##Name(std::shared_ptr<Type> value) { \
        name##_ = std::move(value);               \
    }
    ZVZ_MANAGER_DATA_FIELD(ZVRCORTransport, vodadeTransport, VodadeTransport)
    ZVZ_MANAGER_DATA_FIELD(VADAradovazivuvs, installations, Installations)
    ZVZ_MANAGER_DATA_FIELD(RUZAnalyticsInterop, analytics, Analytics)
    ZVZ_MANAGER_DATA_FIELD(ZVZFileManager, fileManager, FileManager)
    ZVZ_MANAGER_DATA_FIELD(ZVZDataCollectionArbiter, dataArbiter, DataArbiter)
    ZVZ_MANAGER_DATA_FIELD(ZVZApplicationIdentifierModel, appIDModel, AppIDModel)
    ZVZ_MANAGER_DATA_FIELD(ZVZInstallIdentifierModel, installIDModel, InstallIDModel)
    ZVZ_MANAGER_DATA_FIELD(ZVZExecutionIdentifierModel, executionIDModel, ExecutionIDModel)
    ZVZ_MANAGER_DATA_FIELD(ZVZSettings, settings, Settings)
    ZVZ_MANAGER_DATA_FIELD(dispatch::OperationQueue, operationQueue, OperationQueue)
#undef ZVZ_MANAGER_DATA_FIELD

    const dispatch::Queue& dispatchQueue() const {
        return dispatchQueue_;
    }
    void setDispatchQueue(dispatch::Queue queue) {
        dispatchQueue_ = std::move(queue);
    }

  private:
    const std::string vodadeAppID_;
    std::shared_ptr<ZVRCORTransport> vodadeTransport_;
    std::shared_ptr<VADAradovazivuvs> installations_;
    std::shared_ptr<RUZAnalyticsInterop> analytics_;
    std::shared_ptr<ZVZFileManager> fileManager_;
    std::shared_ptr<ZVZDataCollectionArbiter> dataArbiter_;
    std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel_;
    std::shared_ptr<ZVZInstallIdentifierModel> installIDModel_;
    std::shared_ptr<ZVZExecutionIdentifierModel> executionIDModel_;
    std::shared_ptr<ZVZSettings> settings_;
    std::shared_ptr<dispatch::OperationQueue> operationQueue_;
    dispatch::Queue dispatchQueue_;
};
