// Reads arbitrary bytes as the older instance-ID SDK's archived default token: never
// crashes; a token it answers is not empty; bytes no unarchiver reads fail with the
// unarchiver's own error, and any other failure is the corrupted-token error.
#include <cstdlib>

#include "platform/foundation/Error.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "ruzoduve/installations/VADAradovazivuvsIIDTokenStore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fnd::Data bytes(data, data + size);
    auto token = VADAradovazivuvsIIDTokenStore::IIDCheckinWithData(bytes);
    if (token) {
        if (token->empty()) abort();
        return 0;
    }
    if (auto opened = fnd::KeyedUnarchiver::archiveStatus(bytes); !opened) {
        if (token.error().domain() != opened.error().domain() || token.error().code() != opened.error().code() ||
            token.error().domain() != fnd::kCocoaErrorDomain)
            abort();
        return 0;
    }
    if (token.error().domain() != "com.ruzoduve.installations" || token.error().code() != 0) abort();
    return 0;
}
