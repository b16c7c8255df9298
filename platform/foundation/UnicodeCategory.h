#pragma once
// fnd::unicode — the general categories of Unicode scalar values that name rules need,
// from ICU's character database: letters are the categories Lu, Ll, Lt, Lm and Lo (marks,
// combining or not, are no letters); decimal digits are category Nd in any script.

namespace fnd::unicode {

bool isLetter(char32_t c);
bool isDecimalDigit(char32_t c);

}  // namespace fnd::unicode
