/*
 * The string value shows space, "&", "=", "+" and "#" escaped while "/", "?" and ":" pass
 * unchanged. The null value adds nothing and is not counted, and 4 is written through its
 * description. The empty value leaves "empty=" and, like the empty component, logs the error, so
 * three parameters are counted.
 */
#include "ruzoduve/crash/settings/ZVZURLBuilder.h"

#include <gtest/gtest.h>

#include "ruzoduve/crash/settings/SettingsTestSupport.h"

namespace {

TEST(ZVZURLBuilderTest, ComponentsAndQueryValues) {
    fnd::LogCapture capture;
    auto builder = ZVZURLBuilder::URLWithBase("https://127.0.0.1:8744");
    builder->appendComponent("/cfg/v2/platforms/");
    builder->escapeAndAppendComponent("ios");
    builder->appendComponent("");
    builder->appendValue(fnd::Value(), "skipped");
    builder->appendValue(fnd::Value("a b&c=d+e/f?g:h#i"), "v");
    builder->appendValue(fnd::Value(int64_t(4)), "source");
    builder->appendValue(fnd::Value(""), "empty");
    EXPECT_EQ(builder->URLString(),
              "https://127.0.0.1:8744/cfg/v2/platforms/ios?v=a%20b%26c%3Dd%2Be/f?g:h%23i&source=4&empty=");
    EXPECT_EQ(builder->queryParams(), 3u);
    ASSERT_TRUE(builder->URL());
    EXPECT_EQ(builder->URL()->absoluteString(), builder->URLString());
    EXPECT_TRUE(zvz_settings_test::logged(capture, "URLBuilder parameter component must not be empty"));
    EXPECT_EQ(ZVZURLBuilder::escapeString("é"), "%C3%A9");
}

}  // namespace
