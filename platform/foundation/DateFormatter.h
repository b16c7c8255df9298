#pragma once
// fnd::DateFormatter — formats and parses dates with a fixed pattern in the notation of
// Unicode date patterns, in the POSIX English locale ("yyyy-MM-dd HH:mm:ss.SSS",
// "yyyy-MM-dd'T'HH:mm:ssZZZZZ", "EEE, dd MMM yyyy"). Supported fields: G, y/u/Y, M/L,
// d, D, E/e/c, a, h/H/k/K, m, s, S, A, and the zone fields Z, X, x, z, O. Text in single
// quotes is literal ('' is a quote); other non-letters are literal.
//
// Parsing must consume the whole text; fields that are absent default to 1970-01-01
// 00:00:00, and a text without a zone is read in the formatter's time zone. Values out of
// range (month 13, February 30, hour 25) do not parse. A two-digit year ("yy") is placed
// within 80 years before and 20 years after now. A formatter may be shared between threads
// once configured.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/TimeZone.h"

namespace fnd {

class DateFormatter {
  public:
    explicit DateFormatter(std::string pattern = "yyyy-MM-dd HH:mm:ss", TimeZone zone = TimeZone::local());

    const std::string& pattern() const { return pattern_; }
    void setPattern(std::string pattern);
    TimeZone timeZone() const { return zone_; }
    void setTimeZone(TimeZone zone) { zone_ = zone; }

    std::string string(Date date) const;
    std::optional<Date> date(std::string_view text) const;

  private:
    struct Token {
        char field = 0;  // 0 for literal text
        int count = 0;
        std::string literal;
    };
    static std::vector<Token> tokenize(std::string_view pattern);

    std::string pattern_;
    TimeZone zone_;
    std::vector<Token> tokens_;
};

}  // namespace fnd
