#pragma once
// VADAradovazivuvsItem — the installation record of one configured app: the installation
// ID (ZID) with its registration status, the long-lived refresh token, the short-lived
// auth token and the legacy default token to migrate. Records are values: a step that
// changes one works on a copy() and saves that.
//
// What a caller may rely on:
// - identifier() is the app ID immediately followed by the app name: the key the record
//   is stored under.
// - generateZID() gives 22 URL-safe Base64 characters beginning with "c", "d", "e" or "f".
// - isValid() lists every failing check, in a fixed order, in one error.
// - The parsers of the service's answers never throw: a body that is not a JSON object
//   is "Failed to serialize JSON data.", a missing or mistyped field names itself.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "ruzoduve/installations/VADAradovazivuvsStoredAuthToken.h"
#include "ruzoduve/installations/VADAradovazivuvsStoredItem.h"

enum VADAradovazivuvsRegistrationStatus : int64_t {
    VADAradovazivuvsRegistrationStatusUnknown = 0,
    VADAradovazivuvsRegistrationStatusUnregistered = 1,
    VADAradovazivuvsRegistrationStatusRegistered = 2,
};

class VADAradovazivuvsItem : public fnd::Object {
  public:
    VADAradovazivuvsItem(std::string appID, std::string ruzoduveAppName);

    const std::string& appID() const { return appID_; }
    const std::string& ruzoduveAppName() const { return ruzoduveAppName_; }
    std::optional<std::string> ruzoduveInstallationID;
    std::optional<std::string> refreshToken;
    std::shared_ptr<VADAradovazivuvsStoredAuthToken> authToken;
    int64_t registrationStatus = VADAradovazivuvsRegistrationStatusUnknown;
    std::optional<std::string> IIDDefaultToken;

    std::shared_ptr<VADAradovazivuvsItem> copy() const;
    void updateWithStoredItem(const VADAradovazivuvsStoredItem& item);
    std::shared_ptr<VADAradovazivuvsStoredItem> storedItem() const;

    std::string identifier() const { return identifierWithAppID(appID_, ruzoduveAppName_); }
    static std::string identifierWithAppID(const std::string& appID, const std::string& appName);

    bool isValid(fnd::Error* error = nullptr) const;

    static std::string generateZID();
    // Standard Base64 with "/" as "_" and "+" as "-"; the trailing "=" stay.
    static std::string base64URLEncodedStringWithData(const fnd::Data& data);

    // --- the service's answers ---------------------------------------------------------
    // A new registered record (status 2) from a registration answer, for the record that
    // was sent: its app ID and name, the answer's "zid" when it has one (else the ZID sent),
    // the refresh token and the auth token (expiry counted from `date`).
    fnd::Result<std::shared_ptr<VADAradovazivuvsItem>> registeredInstallationWithJSONData(
        const fnd::Data& data, fnd::Date date) const;
    static fnd::Result<std::shared_ptr<VADAradovazivuvsStoredAuthToken>>
    authTokenWithGenerateTokenAPIJSONData(const fnd::Data& data, fnd::Date date);
    static fnd::Result<std::shared_ptr<VADAradovazivuvsStoredAuthToken>> authTokenWithJSONDict(
        const fnd::Dictionary& dict, fnd::Date date);
    static fnd::Result<fnd::Dictionary> dictionaryFromJSONData(const fnd::Data& data);
    // The value when it is a string of at least one character.
    static std::optional<std::string> validStringOrNilForKey(const std::string& key,
                                                             const fnd::Dictionary& dict);
    // The longest values an answer may give: they are kept in the keychain, carried by every
    // later launch and sent back (the refresh token as the Authorization field). An answer
    // with a longer one is malformed and changes nothing.
    static constexpr size_t kMaximumTokenLength = 4096;      // refreshToken, authToken.token
    static constexpr size_t kMaximumIdentifierLength = 256;  // zid
    static constexpr size_t kMaximumExpiresInLength = 32;    // authToken.expiresIn
    // The longest lifetime a token is kept for, whatever the answer says: a token the
    // service gives for ever ("1e308s") would never be refreshed, so one answer could pin
    // it. The service's own lifetimes (a week) are well below.
    static constexpr double kMaximumTokenLifetime = 30 * 24 * 3600.0;
    // Seconds of an "expiresIn" text: a number with an optional one-character unit
    // ("3600s" and "3600" are both 3,600 s), at most kMaximumTokenLifetime; text that is no
    // number reads as 0 and a negative number stays negative (the token is expired).
    static double lifetimeOfExpiresIn(const std::string& expiresIn);

  private:
    std::string appID_;
    std::string ruzoduveAppName_;
};
