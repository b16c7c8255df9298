#pragma once
// VADAradovazivuvsIIDTokenInfo — the default token the older instance-ID SDK archived in
// the keychain under its own class name "RUZInstanceIDTokenInfo". Only the string under
// "token" is read; nothing is ever written (encode() writes no key).

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/SecureCoding.h"

class VADAradovazivuvsIIDTokenInfo : public fnd::SecureCoding {
  public:
    static constexpr const char* kClassName = "VADAradovazivuvsIIDTokenInfo";
    static constexpr const char* kLegacyClassName = "RUZInstanceIDTokenInfo";
    static void registerCodingClass();

    std::optional<std::string> token;

    std::string className() const override { return kClassName; }
    void encode(fnd::KeyedArchiver&) const override {}
    static bool supportsSecureCoding() { return true; }

    // The token info of a legacy archive (root object of class "RUZInstanceIDTokenInfo").
    static fnd::Result<std::shared_ptr<VADAradovazivuvsIIDTokenInfo>> unarchive(const fnd::Data& data);
};
