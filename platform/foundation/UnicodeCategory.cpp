/*
 * Classifies code points through ICU's u_charType. isLetter accepts the five letter categories,
 * and isDecimalDigit accepts only Nd.
 */
#include "platform/foundation/UnicodeCategory.h"

#include <unicode/uchar.h>

namespace fnd::unicode {

bool isLetter(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER:
        case U_LOWERCASE_LETTER:
        case U_TITLECASE_LETTER:
        case U_MODIFIER_LETTER:
        case U_OTHER_LETTER:
            return true;
        default:
            return false;
    }
}

bool isDecimalDigit(char32_t c) {
    return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace fnd::unicode
