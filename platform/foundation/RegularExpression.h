#pragma once
// fnd::RegularExpression — a compiled Perl-style regular expression over UTF-8 text (PCRE2).
//
// What a caller may rely on:
// - Patterns and subjects are Unicode: "." takes one character, \w and \d know every script,
//   and caseless matching folds non-ASCII letters. Subject bytes that are not UTF-8 never
//   match and never read past the subject.
// - search() is unanchored: it answers whether the pattern matches anywhere in the subject.
// - Matching is bounded: a pattern that would backtrack without end stops after the match
//   limit (and the depth limit) and answers LimitExceeded instead of running on; a caller
//   handling expressions from outside should treat that as "cannot tell".
// - A compiled expression is immutable and may be searched from several threads at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fnd {

class RegularExpression {
  public:
    struct Options {
        bool caseInsensitive = false;
        // Steps of the matcher before it gives up, and its nesting depth.
        uint32_t matchLimit = 1'000'000;
        uint32_t depthLimit = 10'000;
    };
    enum class Outcome { NoMatch, Match, LimitExceeded, Error };

    // Nothing when the pattern does not compile; *message then says why and where.
    static std::shared_ptr<const RegularExpression> compile(std::string_view pattern, Options options,
                                                            std::string* message = nullptr);
    static std::shared_ptr<const RegularExpression> compile(std::string_view pattern) {
        return compile(pattern, Options{});
    }

    ~RegularExpression();
    RegularExpression(const RegularExpression&) = delete;
    RegularExpression& operator=(const RegularExpression&) = delete;

    Outcome search(std::string_view subject) const;
    const std::string& pattern() const { return pattern_; }
    const Options& options() const { return options_; }

  private:
    struct Code;
    RegularExpression(std::string pattern, Options options, std::unique_ptr<Code> code);

    std::string pattern_;
    Options options_;
    std::unique_ptr<Code> code_;
};

}  // namespace fnd
