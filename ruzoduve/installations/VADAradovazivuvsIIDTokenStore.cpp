/*
 * Reads the older SDK's default token from a generic-password keychain item. The query is built
 * from the sender ID and bundle identifier. The item's data is checked to be a keyed archive, then
 * decoded into a token info whose non-empty token string is the result. existingIIDDefaultToken
 * runs these steps on the low-priority global queue.
 */
#include "ruzoduve/installations/VADAradovazivuvsIIDTokenStore.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/security/Keychain.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/installations/VADAradovazivuvsIIDTokenInfo.h"
#include "ruzoduve/utilities/VDUKeychainUtils.h"

namespace kc = security::keychain;

VDPPromise::Ptr VADAradovazivuvsIIDTokenStore::existingIIDDefaultToken() {
    // The sender is copied into the closure, and a fresh store is built on the queue, so the work
    // never touches this object after the call returns.
    const std::string sender = ZCMSenderID_;
    return VDPPromise::doWork(dispatch::Queue::global(dispatch::Priority::Low), [sender]() -> VDPResolution {
        VADAradovazivuvsIIDTokenStore store(sender);
        auto data = store.IIDDefaultTokenData();
        if (!data) return data.error();
        auto token = IIDCheckinWithData(*data);
        if (!token) return token.error();
        return *token;
    });
}

fnd::Result<fnd::Data> VADAradovazivuvsIIDTokenStore::IIDDefaultTokenData() const {
    fnd::Error error;
    auto data = VDUKeychainUtils::getItemWithQuery(IIDDefaultTokenDataKeychainQuery(), &error);
    if (data) return *data;
    // A filled-in error domain means the keychain call failed, and that error is returned. An
    // empty domain means no item was found, which is reported as corrupted token data.
    if (!error.domain().empty()) return error;
    return VADAradovazivuvsErrorUtil::corruptedIIDTokenData();
}

fnd::Result<std::string> VADAradovazivuvsIIDTokenStore::IIDCheckinWithData(const fnd::Data& data) {
    // Data no unarchiver reads fails with the unarchiver's own error; an archive without a
    // token object in it is a corrupted token.
    if (auto opened = fnd::KeyedUnarchiver::archiveStatus(data); !opened) return opened.error();
    auto info = VADAradovazivuvsIIDTokenInfo::unarchive(data);
    // A failed decode, a missing token string and an empty one all give the same corrupted-token
    // error.
    if (!info || !(*info)->token || (*info)->token->empty())
        return VADAradovazivuvsErrorUtil::corruptedIIDTokenData();
    return *(*info)->token;
}

fnd::Dictionary VADAradovazivuvsIIDTokenStore::IIDDefaultTokenDataKeychainQuery() const {
    const std::string generic = "com.vodade.iid-tokens";
    fnd::Dictionary query{{kc::kClass, kc::kClassGenericPassword},
                          {kc::kGeneric, fnd::Data(generic.begin(), generic.end())}};
    // Without a bundle identifier, the account attribute is left out of the query.
    if (const std::string account = IIDAppIdentifier(); !account.empty()) query.set(kc::kAccount, account);
    query.set(kc::kService, serviceKeyForAuthorizedEntity(ZCMSenderID_, "*"));
    return query;
}

std::string VADAradovazivuvsIIDTokenStore::IIDAppIdentifier() {
    return fnd::Bundle::main().bundleIdentifier();
}

std::string VADAradovazivuvsIIDTokenStore::serviceKeyForAuthorizedEntity(const std::string& authorizedEntity,
                                                                         const std::string& scope) {
    // Example: sender "222" with scope "*" gives the service "222:*".
    return authorizedEntity + ":" + scope;
}
