/*
 * Checks Locale against a table of locale-variable settings. The fixture records LANGUAGE, LC_ALL,
 * LC_MESSAGES and LANG before each test and writes them back afterwards, so a case may set or
 * unset any of them.
 */
#include "platform/foundation/Locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Sets the four locale variables for one case and puts the process's own back afterwards.
class LocaleTest : public ::testing::Test {
  protected:
    static constexpr const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override {
        // saved_ was filled in kVariables order, so index i restores the variable it was read
        // from; a variable that was unset is unset again.
        for (size_t i = 0; i < saved_.size(); ++i) use(kVariables[i], saved_[i] ? saved_[i]->c_str() : nullptr);
    }
    static void use(const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleTest, TheEnvironmentGivesLanguagesIdentifierAndRegion) {
    // Notable rows: LC_ALL "C" hides LANG entirely; an empty LC_ALL or LANGUAGE falls through; "C"
    // inside LANGUAGE is dropped while its neighbours stay; LANGUAGE never changes the identifier;
    // "ja" has no region; "sr_RS_LATN" has an over-long one.
    struct Case {
        const char *language, *all, *messages, *lang;
        std::vector<std::string> names;
        std::string identifier;
        std::optional<std::string> region;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, {}, "en_US_POSIX", std::nullopt},
        {nullptr, nullptr, nullptr, "de_AT.UTF-8@euro", {"de_AT"}, "de_AT", "AT"},
        {nullptr, "C", nullptr, "de_AT.UTF-8", {}, "en_US_POSIX", std::nullopt},
        {nullptr, "", "fr_CA.UTF-8", "de_AT.UTF-8", {"fr_CA"}, "fr_CA", "CA"},
        {"pt_BR:C:en", nullptr, nullptr, "de_AT.UTF-8", {"pt_BR", "en"}, "de_AT", "AT"},
        {"", nullptr, nullptr, "es_419.UTF-8", {"es_419"}, "es_419", "419"},
        {nullptr, "ja", nullptr, nullptr, {"ja"}, "ja", std::nullopt},
        {nullptr, "sr_RS_LATN", nullptr, nullptr, {"sr_RS_LATN"}, "sr_RS_LATN", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        use("LANGUAGE", c.language);
        use("LC_ALL", c.all);
        use("LC_MESSAGES", c.messages);
        use("LANG", c.lang);
        EXPECT_EQ(fnd::Locale::environmentLocaleNames(), c.names);
        EXPECT_EQ(fnd::Locale::currentIdentifier(), c.identifier);
        EXPECT_EQ(fnd::Locale::currentRegionCode(), c.region);
        std::vector<std::string> tags;
        for (const auto& name : c.names) tags.push_back(fnd::Locale::languageTagFromPosixLocale(name));
        // Assumes no language override is set, so the tags follow from the names one by one.
        EXPECT_EQ(fnd::Locale::preferredLanguages(), tags);
    }
}

}  // namespace
