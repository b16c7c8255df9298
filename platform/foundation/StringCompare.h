#pragma once
// fnd::equalIgnoringCaseAndDiacritics — whether two UTF-8 strings are equal once letter case
// and accents are set aside ("Café" equals "CAFE"). Covers the Latin letters (ASCII, Latin-1
// and Latin Extended-A, precomposed or with combining marks); other characters compare as
// they are. Invalid UTF-8 bytes compare as themselves.

#include <string_view>

namespace fnd {

bool equalIgnoringCaseAndDiacritics(std::string_view a, std::string_view b);

}  // namespace fnd
