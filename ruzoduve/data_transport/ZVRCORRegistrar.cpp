/*
 * Keeps the uploader and storage registered for each target and passes life-cycle calls on to
 * them. Registrations are queued on a serial queue and reads sync on it. So any read sees every
 * registration made before it and gets its own copy of the table. Fan-out calls every uploader
 * first, then every storage.
 */
#include "ruzoduve/data_transport/ZVRCORRegistrar.h"

#include "ruzoduve/data_transport/ZVRCORLog.h"

std::shared_ptr<ZVRCORRegistrar> ZVRCORRegistrar::sharedInstance() {
    // The shared pointer itself is never freed, so the registrar outlives static destruction.
    static auto* shared = new std::shared_ptr<ZVRCORRegistrar>(std::make_shared<ZVRCORRegistrar>());
    return *shared;
}

ZVRCORRegistrar::ZVRCORRegistrar() : registrarQueue_(dispatch::Queue::serial("com.vodade.ZVRCORRegistrar")) {}

void ZVRCORRegistrar::registerUploader(std::shared_ptr<ZVRCORUploader> uploader, int64_t target) {
    // The weak pointer keeps a queued registration from holding the registrar alive. If the
    // registrar is gone, or was never owned by a shared_ptr, the lock fails and the entry is
    // dropped.
    std::weak_ptr<ZVRCORRegistrar> weak = weak_from_this();
    registrarQueue_.async([weak, uploader = std::move(uploader), target] {
        auto self = weak.lock();
        if (!self) return;
        ZVRCORLog(0, 1, "Registered an uploader: %@ for target:%ld",
                  uploader ? ZVRCORLogDescription(*uploader) : "(null)", long(target));
        // A second registration for a target replaces the first; null is stored as a null entry.
        self->targetToUploader_[target] = uploader;
    });
}

void ZVRCORRegistrar::registerStorage(std::shared_ptr<ZVRCORStorageProtocol> storage, int64_t target) {
    std::weak_ptr<ZVRCORRegistrar> weak = weak_from_this();
    registrarQueue_.async([weak, storage = std::move(storage), target] {
        auto self = weak.lock();
        if (!self) return;
        ZVRCORLog(0, 1, "Registered storage: %@ for target:%ld",
                  storage ? ZVRCORLogDescription(*storage) : "(null)", long(target));
        self->targetToStorage_[target] = storage;
    });
}

ZVRCORRegistrar::UploaderTable ZVRCORRegistrar::targetToUploader() const {
    return registrarQueue_.sync([this] { return targetToUploader_; });
}

ZVRCORRegistrar::StorageTable ZVRCORRegistrar::targetToStorage() const {
    return registrarQueue_.sync([this] { return targetToStorage_; });
}

// Returns null both for an unknown target and for one registered with null.
std::shared_ptr<ZVRCORStorageProtocol> ZVRCORRegistrar::storageForTarget(int64_t target) const {
    return registrarQueue_.sync([this, target]() -> std::shared_ptr<ZVRCORStorageProtocol> {
        auto it = targetToStorage_.find(target);
        return it == targetToStorage_.end() ? nullptr : it->second;
    });
}

// Uploaders are called only if they also derive from the life-cycle protocol; storages take the
// call directly.
void ZVRCORRegistrar::fanOut(void (ZVRCORLifecycleProtocol::*call)(ZVRCORApplicationProtocol&),
                             ZVRCORApplicationProtocol& app) {
    // Copies taken on the queue; the calls run on the caller's thread, outside the queue,
    // so a storage that waits for its own queue cannot hold the registrar up.
    for (auto& [target, uploader] : targetToUploader())
        if (auto* l = dynamic_cast<ZVRCORLifecycleProtocol*>(uploader.get())) (l->*call)(app);
    for (auto& [target, storage] : targetToStorage())
        if (storage) (storage.get()->*call)(app);
}

void ZVRCORRegistrar::appWillBackground(ZVRCORApplicationProtocol& app) {
    fanOut(&ZVRCORLifecycleProtocol::appWillBackground, app);
}
void ZVRCORRegistrar::appWillForeground(ZVRCORApplicationProtocol& app) {
    fanOut(&ZVRCORLifecycleProtocol::appWillForeground, app);
}
void ZVRCORRegistrar::appWillTerminate(ZVRCORApplicationProtocol& app) {
    fanOut(&ZVRCORLifecycleProtocol::appWillTerminate, app);
}
