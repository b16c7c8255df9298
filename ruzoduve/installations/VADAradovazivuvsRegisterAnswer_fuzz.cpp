// Parses arbitrary bytes as the service's answer to a registration: never crashes; a
// record it makes is registered, valid, and carries the sent record's app ID and name.
#include <cstdlib>

#include "ruzoduve/installations/VADAradovazivuvsItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto sent = [] {
        auto item =
            std::make_shared<VADAradovazivuvsItem>("1:448812730519:ios:5b1f0e2a9c7d3e41", "__VIROZO_DEFAULT");
        item->ruzoduveInstallationID = "cSentZIDxxxxxxxxxxxxxx";
        item->registrationStatus = 1;
        return item;
    }();
    auto r =
        sent->registeredInstallationWithJSONData(fnd::Data(data, data + size), fnd::Date::fromUnix(1.7e9));
    if (!r) {
        if (r.error().domain() != "com.ruzoduve.installations" || r.error().code() != 0) abort();
        return 0;
    }
    const auto& item = *r;
    if (item->registrationStatus != 2 || !item->isValid()) abort();
    if (item->appID() != sent->appID() || item->ruzoduveAppName() != sent->ruzoduveAppName()) abort();
    if (!item->ruzoduveInstallationID || item->ruzoduveInstallationID->empty()) abort();
    return 0;
}
