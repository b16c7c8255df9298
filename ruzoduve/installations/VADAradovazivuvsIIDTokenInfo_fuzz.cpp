// Reads arbitrary bytes as the older instance-ID SDK's archived default token: never
// crashes; a token it answers is not empty, and any failure is the corrupted-token error.
#include <cstdlib>

#include "ruzoduve/installations/VADAradovazivuvsIIDTokenStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto token = VADAradovazivuvsIIDTokenStore::IIDCheckinWithData(fnd::Data(data, data + size));
    if (token) {
        if (token->empty()) abort();
        return 0;
    }
    if (token.error().domain() != "com.ruzoduve.installations" || token.error().code() != 0) abort();
    return 0;
}
