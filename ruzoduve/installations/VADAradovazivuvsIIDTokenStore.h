#pragma once
// VADAradovazivuvsIIDTokenStore — the default token of the older instance-ID SDK: a
// generic-password item with the generic attribute "com.vodade.iid-tokens", the main
// bundle identifier as account (left out when there is none) and the service
// "<ZCM sender ID>:*", holding a keyed archive of "RUZInstanceIDTokenInfo".
//
// existingIIDDefaultToken() fulfils with a non-empty token; a keychain error rejects with
// that error, data that is no keyed archive with the unarchiver's error, and a missing item,
// an archive without a token object or an empty token with "IID token data stored in
// Keychain is corrupted or in an incompatible format." (code 0). Read only.

#include <string>

#include "platform/foundation/Value.h"
#include "ruzoduve/promises/VDPPromise.h"

class VADAradovazivuvsIIDTokenStore {
  public:
    explicit VADAradovazivuvsIIDTokenStore(std::string ZCMSenderID) : ZCMSenderID_(std::move(ZCMSenderID)) {}
    const std::string& ZCMSenderID() const { return ZCMSenderID_; }

    VDPPromise::Ptr existingIIDDefaultToken();

    // --- steps ---------------------------------------------------------------------------
    fnd::Result<fnd::Data> IIDDefaultTokenData() const;
    static fnd::Result<std::string> IIDCheckinWithData(const fnd::Data& data);
    fnd::Dictionary IIDDefaultTokenDataKeychainQuery() const;
    static std::string IIDAppIdentifier();
    static std::string serviceKeyForAuthorizedEntity(const std::string& authorizedEntity,
                                                     const std::string& scope);

  private:
    std::string ZCMSenderID_;
};
