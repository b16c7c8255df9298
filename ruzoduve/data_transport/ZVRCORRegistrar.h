#pragma once
// ZVRCORRegistrar — which storage and which uploader serve each upload target. Storages
// and uploaders register at class load; a later registration for a target replaces the
// earlier one. Registration is queued on the registrar's queue; the tables are read there
// too, and handed out as copies, so a reader never sees a table while it changes and a
// registration made before a read is visible to that read.
//
// Life-cycle calls are passed to every registered uploader, then every storage, once per
// target they are registered for (an object serving five targets gets five calls).

#include <cstdint>
#include <map>
#include <memory>

#include "platform/dispatch/Queue.h"
#include "ruzoduve/data_transport/ZVRCORLifecycleProtocol.h"
#include "ruzoduve/data_transport/ZVRCORStorageProtocol.h"

class ZVRCORRegistrar : public ZVRCORLifecycleProtocol, public std::enable_shared_from_this<ZVRCORRegistrar> {
  public:
    using UploaderTable = std::map<int64_t, std::shared_ptr<ZVRCORUploader>>;
    using StorageTable = std::map<int64_t, std::shared_ptr<ZVRCORStorageProtocol>>;

    static std::shared_ptr<ZVRCORRegistrar> sharedInstance();
    ZVRCORRegistrar();

    void registerUploader(std::shared_ptr<ZVRCORUploader> uploader, int64_t target);
    void registerStorage(std::shared_ptr<ZVRCORStorageProtocol> storage, int64_t target);
    UploaderTable targetToUploader() const;
    StorageTable targetToStorage() const;
    std::shared_ptr<ZVRCORStorageProtocol> storageForTarget(int64_t target) const;

    void appWillBackground(ZVRCORApplicationProtocol& app) override;
    void appWillForeground(ZVRCORApplicationProtocol& app) override;
    void appWillTerminate(ZVRCORApplicationProtocol& app) override;

    const dispatch::Queue& registrarQueue() const { return registrarQueue_; }

  private:
    void fanOut(void (ZVRCORLifecycleProtocol::*call)(ZVRCORApplicationProtocol&), ZVRCORApplicationProtocol& app);

    dispatch::Queue registrarQueue_;
    UploaderTable targetToUploader_;  // touched only on registrarQueue_
    StorageTable targetToStorage_;
};
