// Parses arbitrary bytes as the service's answer to a token request: never crashes; a
// token it makes has text, status 1 and a finite expiry.
#include <cmath>
#include <cstdlib>

#include "ruzoduve/installations/VADAradovazivuvsItem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fnd::Date now = fnd::Date::fromUnix(1.7e9);
    auto r = VADAradovazivuvsItem::authTokenWithGenerateTokenAPIJSONData(fnd::Data(data, data + size), now);
    if (!r) {
        if (r.error().domain() != "com.ruzoduve.installations" || r.error().code() != 0) abort();
        return 0;
    }
    const auto& token = *r;
    if (token->status() != 1 || !token->token() || token->token()->empty()) abort();
    auto expiry = token->expirationDate();
    if (!expiry || !std::isfinite(expiry->sinceReference)) abort();
    return 0;
}
