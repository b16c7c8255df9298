/*
 * Keeps installation records in the keychain under each record's identifier, with a boolean mark
 * in user defaults beside each that makes the record count. A read checks the mark first, on the
 * store's serial queue, and reads the keychain in the chained step after it; a save writes the
 * keychain and then sets the mark; a removal deletes from the keychain and then drops the mark.
 * Mark changes and checks all run on that one queue, so they take effect in the order they were
 * asked for.
 */
#include "ruzoduve/installations/VADAradovazivuvsStore.h"

#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"

VADAradovazivuvsStore::VADAradovazivuvsStore(std::shared_ptr<VDUKeychainStorage> secureStorage,
                                             std::optional<std::string> accessGroup)
    : secureStorage_(std::move(secureStorage)),
      accessGroup_(std::move(accessGroup)),
      queue_(dispatch::Queue::serial("com.ruzoduve.VADAradovazivuvsStore")),
      userDefaults_(VDUUserDefaults::make(accessGroup_ && !accessGroup_->empty()
                                              ? *accessGroup_
                                              : std::string(kVADAradovazivuvsStoreUserDefaultsID))) {
    // The stored-item coding classes are registered here, before any read decodes one.
    VADAradovazivuvsStoredItem::registerCodingClasses();
}

VDPPromise::Ptr VADAradovazivuvsStore::installationForAppID(const std::string& appID,
                                                            const std::string& appName) {
    const std::string key = VADAradovazivuvsItem::identifierWithAppID(appID, appName);
    // The closures get copies of the storage and access group rather than the store, so they never
    // reach back into it.
    auto storage = secureStorage_;
    auto accessGroup = accessGroup_;
    return installationExistsForAppID(appID, appName)
        ->then([storage, key, accessGroup](const VDPResolution&) -> VDPResolution {
            return storage->getObjectForKey(key, VADAradovazivuvsStoredItem::kClassName, accessGroup);
        })
        ->then([appID, appName](const VDPResolution& object) -> VDPResolution {
            // Nothing stored under the key, or an object of another class, gives the same
            // not-found error as a missing mark.
            auto stored = object.objectAs<VADAradovazivuvsStoredItem>();
            if (!stored) return VADAradovazivuvsErrorUtil::installationItemNotFoundForAppID(appID, appName);
            auto item = std::make_shared<VADAradovazivuvsItem>(appID, appName);
            item->updateWithStoredItem(*stored);
            return item;
        });
}

VDPPromise::Ptr VADAradovazivuvsStore::saveInstallation(
    const std::shared_ptr<VADAradovazivuvsItem>& installation) {
    const std::string key = installation->identifier();
    auto stored = installation->storedItem();
    // The queue and defaults are captured by value, so the mark step needs nothing from the store
    // once chained.
    auto mark = [queue = queue_, defaults = userDefaults_, key](const VDPResolution&) -> VDPResolution {
        return setMark(queue, defaults, true, key);
    };
    // The mark is set in the step chained after the keychain write, so the record is written
    // before it is marked.
    return secureStorage_->setObject(stored, key, accessGroup_)->then(mark);
}

VDPPromise::Ptr VADAradovazivuvsStore::removeInstallationForAppID(const std::string& appID,
                                                                  const std::string& appName) {
    const std::string key = VADAradovazivuvsItem::identifierWithAppID(appID, appName);
    auto unmark = [queue = queue_, defaults = userDefaults_, key](const VDPResolution&) -> VDPResolution {
        return setMark(queue, defaults, false, key);
    };
    // The record is removed first and its mark dropped in the chained step.
    return secureStorage_->removeObjectForKey(key, accessGroup_)->then(unmark);
}

VDPPromise::Ptr VADAradovazivuvsStore::installationExistsForAppID(const std::string& appID,
                                                                  const std::string& appName) {
    const std::string key = VADAradovazivuvsItem::identifierWithAppID(appID, appName);
    auto defaults = userDefaults_;
    return VDPPromise::doWork(queue_, [defaults, key, appID, appName]() -> VDPResolution {
        // Any value under the key counts as present; setMark() only ever writes true or removes
        // the key.
        if (defaults->objectForKey(key).isNull())
            return VADAradovazivuvsErrorUtil::installationItemNotFoundForAppID(appID, appName);
        return fnd::Value();
    });
}

VDPPromise::Ptr VADAradovazivuvsStore::setInstallationExists(bool exists, const std::string& identifier) {
    return setMark(queue_, userDefaults_, exists, identifier);
}

VDPPromise::Ptr VADAradovazivuvsStore::setMark(const dispatch::Queue& queue,
                                               const std::shared_ptr<VDUUserDefaults>& defaults, bool exists,
                                               const std::string& identifier) {
    return VDPPromise::doWork(queue, [defaults, exists, identifier]() -> VDPResolution {
        // The earlier value is kept so that a failed disk write can put it back.
        const fnd::Value before = defaults->objectForKey(identifier);
        if (exists) {
            defaults->setBool(true, identifier);
        } else {
            defaults->removeObjectForKey(identifier);
        }
        // On disk before the caller goes on: the mark is what makes the keychain record
        // count, and an announced ZID must survive a kill that follows. A mark that did not
        // reach the disk (a full or read-only disk) fails the save, and the store goes
        // back to what the disk holds, so this process does not read a mark the next
        // launch will not find.
        if (!defaults->synchronize()) {
            defaults->setObject(before, identifier);
            return VADAradovazivuvsErrorUtil::installationsErrorWithCode(
                VADAradovazivuvsErrorCodeUnknown,
                "The installation's mark could not be written to disk: " + identifier, std::nullopt);
        }
        return fnd::Value();
    });
}
