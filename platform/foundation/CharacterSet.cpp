#include "platform/foundation/CharacterSet.h"

#include <locale.h>
#include <wctype.h>

namespace fnd {

namespace {

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kUnreserved = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::string_view kSubDelims = "!$&'()*+,;=";

// A UTF-8 locale object for classifying non-ASCII characters; made once, never freed, and
// used through the *_l functions so the process's own locale is never touched.
locale_t classificationLocale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
        return l;
    }();
    return loc;
}

}  // namespace

CharacterSet CharacterSet::ascii(std::string_view characters) {
    return CharacterSet().adding(characters);
}

CharacterSet CharacterSet::adding(std::string_view chars) const {
    CharacterSet s = *this;
    for (char c : chars)
        if (static_cast<unsigned char>(c) < 128) s.ascii_.set(static_cast<unsigned char>(c));
    return s;
}

CharacterSet CharacterSet::removing(std::string_view chars) const {
    CharacterSet s = *this;
    for (char c : chars)
        if (static_cast<unsigned char>(c) < 128) s.ascii_.reset(static_cast<unsigned char>(c));
    return s;
}

bool CharacterSet::contains(char32_t c) const {
    if (c < 128) return ascii_.test(c);
    if (!unicodeAlphanumerics_) return false;
    locale_t loc = classificationLocale();
    if (!loc) return false;
    return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

// The shared sets are never destroyed: worker threads encode URLs until the process ends.
const CharacterSet& CharacterSet::urlUserAllowed() {
    static const CharacterSet& s = *new CharacterSet(ascii(kUnreserved).adding(kSubDelims));
    return s;
}

const CharacterSet& CharacterSet::urlPasswordAllowed() {
    return urlUserAllowed();
}

const CharacterSet& CharacterSet::urlHostAllowed() {
    static const CharacterSet& s = *new CharacterSet(ascii(kUnreserved).adding(kSubDelims).adding(":[]"));
    return s;
}

const CharacterSet& CharacterSet::urlPathAllowed() {
    static const CharacterSet& s = *new CharacterSet(ascii(kUnreserved).adding(kSubDelims).adding(":@/"));
    return s;
}

const CharacterSet& CharacterSet::urlQueryAllowed() {
    static const CharacterSet& s = *new CharacterSet(ascii(kUnreserved).adding(kSubDelims).adding(":@/?"));
    return s;
}

const CharacterSet& CharacterSet::urlQueryItemAllowed() {
    static const CharacterSet& s = *new CharacterSet(urlQueryAllowed().removing("&=+"));
    return s;
}

const CharacterSet& CharacterSet::urlFragmentAllowed() {
    return urlQueryAllowed();
}

const CharacterSet& CharacterSet::alphanumerics() {
    static const CharacterSet& s = *new CharacterSet([] {
        CharacterSet c = ascii(kAlnum);
        c.unicodeAlphanumerics_ = true;
        return c;
    }());
    return s;
}

}  // namespace fnd
