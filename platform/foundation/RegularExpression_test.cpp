#include "platform/foundation/RegularExpression.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Outcome = fnd::RegularExpression::Outcome;

struct RegularExpressionCase {
    const char* pattern;
    bool caseInsensitive;
    const char* subject;
    Outcome expected;
};

TEST(RegularExpressionTest, SearchesUnicodeTextAnywhere) {
    const RegularExpressionCase cases[] = {
        {"b+", false, "abbb", Outcome::Match},  // unanchored
        {"b+", false, "ABBB", Outcome::NoMatch},
        {"b+", true, "ABBB", Outcome::Match},
        {"^b", false, "abbb", Outcome::NoMatch},
        {"straße", true, "STRASSE", Outcome::NoMatch},  // simple folding only
        {"émile", true, "ÉMILE", Outcome::Match},
        {"σοφία", true, "ΣΟΦΊΑ", Outcome::Match},
        {"^.$", false, "😀", Outcome::Match},         // one character, four bytes
        {"^\\w+$", false, "größe", Outcome::Match},  // \w knows every script
        {"x", false, "\xff\xfex", Outcome::Match},   // invalid bytes are skipped, not read past
        {"x", false, "", Outcome::NoMatch},
    };
    for (const auto& c : cases) {
        fnd::RegularExpression::Options options;
        options.caseInsensitive = c.caseInsensitive;
        auto regex = fnd::RegularExpression::compile(c.pattern, options);
        ASSERT_TRUE(regex) << c.pattern;
        EXPECT_EQ(regex->search(c.subject), c.expected) << c.pattern << " / " << c.subject;
    }
}

TEST(RegularExpressionTest, BadPatternsSayWhy) {
    std::string message;
    EXPECT_FALSE(fnd::RegularExpression::compile("a(b", {}, &message));
    EXPECT_NE(message.find("offset"), std::string::npos);
    EXPECT_FALSE(fnd::RegularExpression::compile("[z-a]", {}, &message));
    EXPECT_FALSE(fnd::RegularExpression::compile("\xff", {}, &message));  // not UTF-8
}

TEST(RegularExpressionTest, CatastrophicBacktrackingStopsAtTheLimit) {
    // (a+)+$ against a long run of a's followed by a mismatch backtracks exponentially.
    auto regex = fnd::RegularExpression::compile("(a|aa)+(a+)+$", {});
    ASSERT_TRUE(regex);
    std::string subject(40, 'a');
    subject += '!';
    EXPECT_EQ(regex->search(subject), Outcome::LimitExceeded);
    // The same pattern still answers ordinary subjects.
    EXPECT_EQ(regex->search("aaa"), Outcome::Match);
}

}  // namespace
