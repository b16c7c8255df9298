/*
 * Decodes the older SDK's archived default-token object. A decoder registered once builds the
 * object from the archive's "token" string. unarchive maps the legacy class name onto this class,
 * allows only this class, and checks that the root object really is token info.
 */
#include "ruzoduve/installations/VADAradovazivuvsIIDTokenInfo.h"

#include <mutex>

#include "platform/foundation/KeyedUnarchiver.h"

void VADAradovazivuvsIIDTokenInfo::registerCodingClass() {
    static std::once_flag once;
    // call_once registers the decoder only once, even when several threads unarchive at the same
    // time.
    std::call_once(once, [] {
        fnd::SecureCodingRegistry::registerClass(kClassName, [](fnd::KeyedUnarchiver& unarchiver) {
            auto info = std::make_shared<VADAradovazivuvsIIDTokenInfo>();
            info->token = unarchiver.decodeString("token");
            return info;
        });
    });
}

fnd::Result<std::shared_ptr<VADAradovazivuvsIIDTokenInfo>> VADAradovazivuvsIIDTokenInfo::unarchive(
    const fnd::Data& data) {
    registerCodingClass();
    // Built on the first call and kept for the life of the process. It lets an archive that names
    // "RUZInstanceIDTokenInfo" decode through this class's decoder.
    static const fnd::ClassNameMap& kLegacyNames = *new fnd::ClassNameMap{{kLegacyClassName, kClassName}};
    auto object = fnd::KeyedUnarchiver::unarchivedObject({kClassName}, data, kLegacyNames);
    if (!object) return object.error();
    auto info = std::dynamic_pointer_cast<VADAradovazivuvsIIDTokenInfo>(*object);
    // A root object of any other type becomes an error instead of being returned.
    if (!info) return fnd::Error(fnd::kCocoaErrorDomain, 4864, "The root object is no token info.");
    return info;
}
