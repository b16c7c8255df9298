#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"

#include <gtest/gtest.h>

#include "platform/crash/ElfImage.h"
#include "ruzoduve/crash/capture/ZVZUtilities.h"
#include "ruzoduve/crash/settings/SettingsTestSupport.h"

namespace {

// The test program itself is the executable: one slice named after the host's machine,
// whose UUID is its build-id identity, hashed with SHA-1.
TEST(ZVZApplicationIdentifierModelTest, TheRunningExecutable) {
    auto model = ZVZApplicationIdentifierModel::init();
    ASSERT_TRUE(model);
    crashrt::ImageFacts facts;
    ASSERT_TRUE(crashrt::mainExecutableFacts(facts));
    ASSERT_EQ(model->architectureUUIDMap().size(), 1u);
    EXPECT_EQ(model->architectureUUIDMap().begin()->first, crashrt::hostArchitecture());
    EXPECT_EQ(model->architectureUUIDMap().begin()->second, facts.uuidText);
    std::string uuid = facts.uuidText;
    EXPECT_EQ(model->buildInstanceID(), ZVZHashBytes(uuid.data(), uuid.size()));
    EXPECT_EQ(model->buildInstanceID().size(), 40u);
    EXPECT_EQ(model->builtSDKString(), "0.0.0");
    EXPECT_EQ(model->minimumSDKString(), "0.0.0");
}

TEST(ZVZApplicationIdentifierModelTest, AnUnreadableExecutableGivesNone) {
    auto dir = zvz_test::makeScratchDirectory("app-id");
    EXPECT_FALSE(ZVZApplicationIdentifierModel::initWithExecutablePath((dir / "missing").string()));
    EXPECT_FALSE(ZVZApplicationIdentifierModel::initWithExecutablePath(dir.string()));  // a directory
    zvz_settings_test::writeFile((dir / "text").string(), "#!/bin/sh\necho not an executable\n");
    EXPECT_FALSE(ZVZApplicationIdentifierModel::initWithExecutablePath((dir / "text").string()));
    zvz_settings_test::writeFile((dir / "empty").string(), "");
    EXPECT_FALSE(ZVZApplicationIdentifierModel::initWithExecutablePath((dir / "empty").string()));
    std::filesystem::remove_all(dir);
}

// Architecture names are sorted by byte before their UUIDs are joined.
TEST(ZVZApplicationIdentifierModelTest, SlicesAreHashedInNameOrder) {
    std::string arm64 = "00112233445566778899aabbccddeeff", armv7 = "ffeeddccbbaa99887766554433221100";
    std::string joined = arm64 + armv7;
    EXPECT_EQ(ZVZApplicationIdentifierModel::buildInstanceIDForMap({{"armv7", armv7}, {"arm64", arm64}}),
              ZVZHashBytes(joined.data(), joined.size()));
    EXPECT_EQ(ZVZApplicationIdentifierModel::buildInstanceIDForMap({}), ZVZHashBytes("", 0));
}

TEST(ZVZApplicationIdentifierModelTest, BundleValues) {
    zvz_settings_test::ScopedApp app("app-values", "40", "2.1");
    auto model = ZVZApplicationIdentifierModel::init();
    ASSERT_TRUE(model);
    EXPECT_EQ(model->bundleID(), "com.example.player");
    EXPECT_EQ(model->platform(), "ios");
    EXPECT_EQ(model->buildVersion(), "40");
    EXPECT_EQ(model->displayVersion(), "2.1");
    EXPECT_EQ(model->synthesizedVersion(), "2.1 (40)");
    EXPECT_EQ(model->installSource(), 1);
    app.addReceipt();
    EXPECT_EQ(model->installSource(), 4);
}

}  // namespace
