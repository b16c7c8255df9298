/*
 * Tests URLLauncher with a recording opener that SetUp installs, so URLs sent to the desktop
 * collect in `handed` and nothing is launched. TearDown restores xdg-open and removes the scheme
 * the tests register. openNow runs the virtual clock's queue until it is idle, and it checks both
 * that the completion was deferred and that it then ran. The cases cover routing to the desktop
 * and opener failure, each error code with its exact sentence, case-insensitive registered
 * schemes, and the real PATH lookup when no test opener is set.
 */
#include "platform/ui/URLLauncher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/URL.h"
#include "platform/ui/testing/SelfSpawn.h"

namespace ui {
namespace {

class URLLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The lambda captures this, so a test can set openerSucceeds to false and make the opener
        // report failure.
        URLLauncher::setOpener([this](const std::string& url) {
            handed.push_back(url);
            return openerSucceeds;
        });
    }
    void TearDown() override {
        URLLauncher::setOpener({});
        // This runs even after a failed assertion, so a registration cannot carry over into later
        // tests.
        URLLauncher::unregisterScheme("app-settings");
    }
    // Opens and returns the completion's answer once the main queue ran.
    fnd::Status openNow(const std::string& url) {
        std::optional<fnd::Status> result;
        URLLauncher::open(url, [&](fnd::Status s) { result = s; });
        // The result must still be empty at this point, because the completion is deferred.
        // runUntilIdle is what delivers it.
        EXPECT_FALSE(result) << "the completion is asynchronous";
        clock.runUntilIdle();
        EXPECT_TRUE(result);
        // value_or keeps the return type a Status when the completion never ran. The EXPECT above
        // has already reported that failure.
        return result.value_or(fnd::Status{});
    }
    dispatch::VirtualClock clock;
    lktest::TempDir dir;
    std::vector<std::string> handed;
    bool openerSucceeds = true;
};

TEST_F(URLLauncherTest, WebMailAndExistingFilesGoToTheDesktop) {
    // The file must really exist, because check() stats the path of every file URL.
    std::ofstream(dir / "a file.wav") << "x";
    std::string file = fnd::URL::fileURL(dir / "a file.wav").absoluteString();
    for (const std::string& url : {std::string("https://example.com/help"), std::string("http://localhost:8080/"),
                                   std::string("mailto:support@example.com?subject=Hi"), file}) {
        SCOPED_TRACE(url);
        EXPECT_TRUE(URLLauncher::canOpen(url));
        EXPECT_TRUE(openNow(url));
    }
    // All four URLs reached the test opener unchanged, the file URL last.
    EXPECT_EQ(handed.size(), 4u);
    EXPECT_EQ(handed.back(), file);

    // The opener now returns false, so the desktop callback receives false and open() reports
    // kFailed.
    openerSucceeds = false;
    auto failed = openNow("https://example.com/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), URLLauncher::kFailed);
}

TEST_F(URLLauncherTest, UnknownSchemesBadTextAndMissingFilesAreClearErrors) {
    struct Case {
        std::string url;
        int64_t code;
        std::string text;
    };
    // Each case pins the domain, the code and the full sentence: an unknown scheme, text that is
    // not a URL, empty text, and a file URL whose file was never created.
    std::vector<Case> cases{
        {"itms-apps://apps.example.com/app/id1?action=write-review", URLLauncher::kUnsupportedScheme,
         "No application is registered for URL scheme 'itms-apps'"},
        {"no url here", URLLauncher::kNotAURL, "\"no url here\" is not a URL"},
        {"", URLLauncher::kNotAURL, "\"\" is not a URL"},
        {fnd::URL::fileURL(dir / "missing.m4a").absoluteString(), URLLauncher::kFileMissing,
         "The file " + (dir / "missing.m4a") + " does not exist"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_FALSE(URLLauncher::canOpen(c.url));
        auto s = openNow(c.url);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().domain(), kURLLauncherErrorDomain);
        EXPECT_EQ(s.error().code(), c.code);
        EXPECT_EQ(s.error().localizedDescription(), c.text);
    }
    EXPECT_TRUE(handed.empty()) << "nothing reached the desktop";
}

TEST_F(URLLauncherTest, RegisteredSchemesStayInTheProcess) {
    std::vector<std::string> inApp;
    // The scheme is registered in mixed case. Both registration and lookup lowercase it, so
    // "APP-SETTINGS:" URLs reach the handler too, and the handler receives the text exactly as
    // written.
    URLLauncher::registerScheme("App-Settings", [&](const std::string& url) {
        inApp.push_back(url);
        return url.find("fail") == std::string::npos;
    });
    EXPECT_TRUE(URLLauncher::canOpen("app-settings:larkspan"));
    EXPECT_TRUE(openNow("APP-SETTINGS:larkspan"));
    // The handler returns false for URLs that contain "fail", and open() turns that into kFailed.
    EXPECT_FALSE(openNow("app-settings:fail"));
    EXPECT_EQ(inApp, (std::vector<std::string>{"APP-SETTINGS:larkspan", "app-settings:fail"}));
    EXPECT_TRUE(handed.empty());
    URLLauncher::unregisterScheme("app-settings");
    EXPECT_FALSE(URLLauncher::canOpen("app-settings:larkspan"));
}

// This is not a fixture test. It clears any opener itself so that hasDesktopOpener and canOpen
// follow the real PATH, and it expects "sh" to be found there.
TEST(URLLauncherDesktop, WithoutATestOpenerTheAnswerFollowsXdgOpen) {
    URLLauncher::setOpener({});
    EXPECT_EQ(URLLauncher::hasDesktopOpener(), URLLauncher::isProgramAvailable("xdg-open"));
    EXPECT_EQ(URLLauncher::canOpen("https://example.com/"), URLLauncher::isProgramAvailable("xdg-open"));
    EXPECT_TRUE(URLLauncher::isProgramAvailable("sh"));
    EXPECT_FALSE(URLLauncher::isProgramAvailable("no-such-program-lk"));
    EXPECT_FALSE(URLLauncher::isProgramAvailable(""));
}

}  // namespace
}  // namespace ui
