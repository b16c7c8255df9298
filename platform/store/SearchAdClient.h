#pragma once
// store::SearchAdClient — the store's search-ad attribution client: whether the app was
// installed from a search ad, asked in one of three forms. There is none by default (the
// desktop store has no search ads); tests and a store that has one install a client with
// setShared().
//
// What a caller may rely on:
// - offers(operation) says which forms this client answers; the others are never called.
// - Each handler is called once, on a thread of the client's choosing (possibly before
//   the call returns).

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace store {

class SearchAdClient {
  public:
    enum class Operation { AttributionDetails, ConversionDetails, InstallationAttribution };
    // The details by source (one entry, itself a dictionary of attribution fields), or an error.
    using AttributionDetailsHandler =
        std::function<void(std::optional<fnd::Dictionary> details, std::optional<fnd::Error> error)>;
    // When the app was bought and when the ad was seen (none: no ad).
    using ConversionDetailsHandler =
        std::function<void(std::optional<fnd::Date> purchase, std::optional<fnd::Date> impression)>;
    using InstallationAttributionHandler = std::function<void(bool attributed)>;

    virtual ~SearchAdClient() = default;
    virtual bool offers(Operation operation) const = 0;
    virtual void requestAttributionDetails(AttributionDetailsHandler handler) {
        handler(std::nullopt, std::nullopt);
    }
    virtual void lookupAdConversionDetails(ConversionDetailsHandler handler) {
        handler(std::nullopt, std::nullopt);
    }
    virtual void determineAppInstallationAttribution(InstallationAttributionHandler handler) {
        handler(false);
    }

    // The process's client; null when there is none.
    static std::shared_ptr<SearchAdClient> shared();
    static void setShared(std::shared_ptr<SearchAdClient> client);
};

}  // namespace store
