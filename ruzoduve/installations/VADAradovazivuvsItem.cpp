/*
 * Holds one installation's record and moves it to and from its stored form. It also validates the
 * record and generates new ZIDs. It turns the service's JSON answers into an auth token or a
 * registered copy of the item. Response parsing checks field lengths before presence, so an
 * oversized field is reported ahead of a missing one.
 */
#include "ruzoduve/installations/VADAradovazivuvsItem.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "platform/foundation/Base64.h"
#include "platform/foundation/Json.h"
#include "platform/foundation/UUID.h"
#include "ruzoduve/installations/VADAradovazivuvsErrorUtil.h"
#include "ruzoduve/utilities/VDUFormat.h"

VADAradovazivuvsItem::VADAradovazivuvsItem(std::string appID, std::string ruzoduveAppName)
    : appID_(std::move(appID)), ruzoduveAppName_(std::move(ruzoduveAppName)) {}

std::shared_ptr<VADAradovazivuvsItem> VADAradovazivuvsItem::copy() const {
    auto copy = std::make_shared<VADAradovazivuvsItem>(appID_, ruzoduveAppName_);
    copy->ruzoduveInstallationID = ruzoduveInstallationID;
    copy->refreshToken = refreshToken;
    // The auth token is duplicated through its own copy(), so changing the copy's token leaves the
    // original untouched. Every other field is assigned.
    copy->authToken = authToken ? authToken->copy() : nullptr;
    copy->registrationStatus = registrationStatus;
    copy->IIDDefaultToken = IIDDefaultToken;
    return copy;
}

void VADAradovazivuvsItem::updateWithStoredItem(const VADAradovazivuvsStoredItem& item) {
    ruzoduveInstallationID = item.ruzoduveInstallationID;
    refreshToken = item.refreshToken;
    // The auth token pointer is shared with the stored item, not duplicated. storedItem() below
    // shares it the same way.
    authToken = item.authToken;
    registrationStatus = item.registrationStatus;
    IIDDefaultToken = item.IIDDefaultToken;
}

std::shared_ptr<VADAradovazivuvsStoredItem> VADAradovazivuvsItem::storedItem() const {
    auto stored = std::make_shared<VADAradovazivuvsStoredItem>();
    stored->ruzoduveInstallationID = ruzoduveInstallationID;
    stored->refreshToken = refreshToken;
    stored->authToken = authToken;
    stored->registrationStatus = registrationStatus;
    stored->IIDDefaultToken = IIDDefaultToken;
    return stored;
}

std::string VADAradovazivuvsItem::identifierWithAppID(const std::string& appID, const std::string& appName) {
    // Plain concatenation with no separator: "1:2" and "app" give "1:2app".
    return appID + appName;
}

// All problems are collected first and then joined with ", " into one error message. error may be
// null when only the answer is wanted.
bool VADAradovazivuvsItem::isValid(fnd::Error* error) const {
    std::vector<std::string> problems;
    if (appID_.empty()) problems.push_back("`appID` must not be empty");
    if (ruzoduveAppName_.empty()) problems.push_back("`ruzoduveAppName` must not be empty");
    if (!ruzoduveInstallationID || ruzoduveInstallationID->empty())
        problems.push_back("`ruzoduveInstallationID` must not be empty");
    switch (registrationStatus) {
        case VADAradovazivuvsRegistrationStatusUnknown:
            problems.push_back("invalid `registrationStatus`");
            break;
        case VADAradovazivuvsRegistrationStatusRegistered:
            // Presence only: an empty text passes.
            if (!refreshToken)
                problems.push_back("registered installation must have non-empty `refreshToken`");
            if (!authToken || !authToken->token())
                problems.push_back("registered installation must have non-empty `authToken.token`");
            if (!authToken || !authToken->expirationDate())
                problems.push_back("registered installation must have non-empty `authToken.expirationDate`");
            break;
        // Statuses other than Unknown and Registered need no token fields.
        default:
            break;
    }
    if (problems.empty()) return true;
    if (error) {
        std::string joined;
        for (const auto& p : problems) joined += (joined.empty() ? "" : ", ") + p;
        *error = VADAradovazivuvsErrorUtil::installationsErrorWithCode(
            VADAradovazivuvsErrorCodeUnknown, VDUFormat("VADAradovazivuvsItem validation errors: %@", joined),
            std::nullopt);
    }
    return false;
}

std::string VADAradovazivuvsItem::base64URLEncodedStringWithData(const fnd::Data& data) {
    return fnd::Base64::encode(data, fnd::Base64::Alphabet::URL);
}

// The prefix byte takes its low nibble from the last UUID byte. Its 17 bytes in total encode to 24
// Base64 characters ending in one "=". Keeping the first 22 drops the pad and the last partial
// character.
std::string VADAradovazivuvsItem::generateZID() {
    const fnd::UUID::Bytes uuid = fnd::UUID::random().bytes();
    fnd::Data bytes;
    bytes.reserve(17);
    // 0111 in the high nibble makes every ZID begin with "c" to "f".
    bytes.push_back(uint8_t(0x70 | (uuid[15] & 0x0F)));
    bytes.insert(bytes.end(), uuid.begin(), uuid.end());
    return base64URLEncodedStringWithData(bytes).substr(0, 22);
}

// --- the service's answers ---------------------------------------------------------------

fnd::Result<fnd::Dictionary> VADAradovazivuvsItem::dictionaryFromJSONData(const fnd::Data& data) {
    auto parsed = fnd::json::parse(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // Bytes that do not parse, or a top-level value that is no object, both give the JSON
    // serialization error.
    if (!parsed || !parsed->isDictionary()) return VADAradovazivuvsErrorUtil::JSONSerializationError();
    return parsed->dictionary();
}

std::optional<std::string> VADAradovazivuvsItem::validStringOrNilForKey(const std::string& key,
                                                                        const fnd::Dictionary& dict) {
    const fnd::Value* value = dict.find(key);
    // A value that is no string, or is empty, counts as missing.
    if (!value || !value->isString() || value->string().empty()) return std::nullopt;
    return value->string();
}

// Example: "3600s" loses its "s" and gives 3600. " +1.5e3s" loses "s", the space and "+", giving
// 1500. "abc" becomes "ab", parses nothing and gives 0. from_chars stops at the first character
// that is not part of the number, so text after the number is ignored.
double VADAradovazivuvsItem::lifetimeOfExpiresIn(const std::string& expiresIn) {
    std::string_view text = expiresIn;
    // Only a trailing unit goes: "3600" keeps its last digit.
    if (!text.empty() && !(text.back() >= '0' && text.back() <= '9')) text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double seconds = 0;
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), seconds, std::chars_format::general);
    (void)end;
    // Text that does not start with a number, or parses to infinity or NaN, gives a zero lifetime.
    // Larger values are capped at kMaximumTokenLifetime.
    if (ec != std::errc() || !std::isfinite(seconds)) return 0;
    return std::min(seconds, kMaximumTokenLifetime);
}

namespace {

// An error when `key` holds a string longer than `limit`.
std::optional<fnd::Error> VADAradovazivuvsItemOversizedField(const fnd::Dictionary& dict,
                                                             const std::string& key, size_t limit,
                                                             const std::string& fieldName) {
    const fnd::Value* value = dict.find(key);
    // The limit is inclusive, so a string of exactly limit characters passes. Missing and
    // non-string values are left to the presence checks.
    if (!value || !value->isString() || value->string().size() <= limit) return std::nullopt;
    return VADAradovazivuvsErrorUtil::installationsErrorWithCode(
        VADAradovazivuvsErrorCodeUnknown,
        VDUFormat("The response field with name %@ is longer than %ld characters", fieldName, int64_t(limit)),
        std::nullopt);
}

}  // namespace

// A non-string or empty field is reported as missing. The token starts out as received and expires
// that many seconds after date. For example, "3600s" gives date plus 3600 seconds, unless capped.
fnd::Result<std::shared_ptr<VADAradovazivuvsStoredAuthToken>> VADAradovazivuvsItem::authTokenWithJSONDict(
    const fnd::Dictionary& dict, fnd::Date date) {
    if (auto e = VADAradovazivuvsItemOversizedField(dict, "token", kMaximumTokenLength, "authToken.token"))
        return *e;
    if (auto e = VADAradovazivuvsItemOversizedField(dict, "expiresIn", kMaximumExpiresInLength,
                                                    "authToken.expiresIn"))
        return *e;
    auto token = validStringOrNilForKey("token", dict);
    if (!token)
        return VADAradovazivuvsErrorUtil::ZIDRegistrationErrorWithResponseMissingField("authToken.token");
    auto expiresIn = validStringOrNilForKey("expiresIn", dict);
    if (!expiresIn)
        return VADAradovazivuvsErrorUtil::ZIDRegistrationErrorWithResponseMissingField("authToken.expiresIn");
    auto authToken = std::make_shared<VADAradovazivuvsStoredAuthToken>();
    authToken->setStatus(VADAradovazivuvsAuthTokenStatusTokenReceived);
    authToken->setToken(*token);
    authToken->setExpirationDate(date.adding(lifetimeOfExpiresIn(*expiresIn)));
    return authToken;
}

fnd::Result<std::shared_ptr<VADAradovazivuvsStoredAuthToken>>
VADAradovazivuvsItem::authTokenWithGenerateTokenAPIJSONData(const fnd::Data& data, fnd::Date date) {
    auto dict = dictionaryFromJSONData(data);
    if (!dict) return dict.error();
    return authTokenWithJSONDict(*dict, date);
}

// Builds a new item and leaves this one unchanged. The checks run in order: refresh-token and zid
// lengths, refresh-token presence, an authToken object, then the auth token's own parse. The first
// failure is returned.
fnd::Result<std::shared_ptr<VADAradovazivuvsItem>> VADAradovazivuvsItem::registeredInstallationWithJSONData(
    const fnd::Data& data, fnd::Date date) const {
    auto dict = dictionaryFromJSONData(data);
    if (!dict) return dict.error();
    if (auto e =
            VADAradovazivuvsItemOversizedField(*dict, "refreshToken", kMaximumTokenLength, "refreshToken"))
        return *e;
    if (auto e = VADAradovazivuvsItemOversizedField(*dict, "zid", kMaximumIdentifierLength, "zid")) return *e;
    auto refresh = validStringOrNilForKey("refreshToken", *dict);
    if (!refresh)
        return VADAradovazivuvsErrorUtil::ZIDRegistrationErrorWithResponseMissingField("refreshToken");
    const fnd::Value* authTokenDict = dict->find("authToken");
    if (!authTokenDict || !authTokenDict->isDictionary())
        return VADAradovazivuvsErrorUtil::ZIDRegistrationErrorWithResponseMissingField("authToken");
    auto authToken = authTokenWithJSONDict(authTokenDict->dictionary(), date);
    if (!authToken) return authToken.error();

    auto registered = std::make_shared<VADAradovazivuvsItem>(appID_, ruzoduveAppName_);
    auto zid = validStringOrNilForKey("zid", *dict);
    // A response without a usable zid keeps the installation ID this item already had.
    registered->ruzoduveInstallationID = zid ? zid : ruzoduveInstallationID;
    registered->refreshToken = *refresh;
    registered->authToken = *authToken;
    registered->registrationStatus = VADAradovazivuvsRegistrationStatusRegistered;
    return registered;
}
