/*
 * Holds the crash reporter's shared collaborators: the constructor stores the given objects, then
 * builds the install and execution identity models and a work queue limited to one operation at a
 * time on a serial dispatch queue, so queued operations run one after another.
 */
#include "ruzoduve/crash/ZVZManagerData.h"

#include "ruzoduve/crash/ZVZExecutionIdentifierModel.h"
#include "ruzoduve/crash/ZVZInstallIdentifierModel.h"
#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"

ZVZManagerData::ZVZManagerData(std::string vodadeAppID, std::shared_ptr<ZVRCORTransport> vodadeTransport,
                               std::shared_ptr<VADAradovazivuvs> installations,
                               std::shared_ptr<RUZAnalyticsInterop> analytics,
                               std::shared_ptr<ZVZFileManager> fileManager,
                               std::shared_ptr<ZVZDataCollectionArbiter> dataArbiter,
                               std::shared_ptr<ZVZApplicationIdentifierModel> appIDModel,
                               std::shared_ptr<ZVZSettings> settings)
    : vodadeAppID_(std::move(vodadeAppID)),
      vodadeTransport_(std::move(vodadeTransport)),
      installations_(std::move(installations)),
      analytics_(std::move(analytics)),
      fileManager_(std::move(fileManager)),
      dataArbiter_(std::move(dataArbiter)),
      appIDModel_(std::move(appIDModel)),
      settings_(std::move(settings)) {
    // Uses the member, not the parameter, because the parameter was already moved from in the
    // initializer list.
    installIDModel_ = ZVZInstallIdentifierModel::initWithInstallations(installations_);
    executionIDModel_ = std::make_shared<ZVZExecutionIdentifierModel>();
    dispatchQueue_ = dispatch::Queue::serial(kZVZStartupQueueLabel);
    // The limit of 1 together with the serial underlying queue is what keeps work steps from
    // overlapping.
    operationQueue_ = std::make_shared<dispatch::OperationQueue>(kZVZWorkQueueName, 1);
    operationQueue_->setUnderlyingQueue(dispatchQueue_);
}
