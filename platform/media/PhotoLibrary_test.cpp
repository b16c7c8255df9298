/*
 * Tests AccessAuthorization's status rules and PhotoLibrary::saveVideo against a temporary home
 * folder. The status rules covered are decided answers, a single prompt, environment words, and
 * privacy-page choices stored under a sandbox root. The tests change process-wide state
 * (environment variables, the sandbox root, the home override and the audio session) and set each
 * back at the end.
 */
#include "platform/media/PhotoLibrary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/audio/Session.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/PrivacyChoices.h"
#include "platform/ui/UserDirectories.h"

namespace fs = std::filesystem;
using media::AccessAuthorization;
using Status = AccessAuthorization::Status;

namespace {

TEST(AccessAuthorization, AnswersLaterOnTheMainQueueAndAsksTheUserOnce) {
    dispatch::VirtualClock clock;
    struct Case {
        Status now;
        Status answer;
        Status expected;
        int prompts;
    };
    // A decided status is answered as it stands and the scripted prompt answer is ignored. Only
    // NotDetermined prompts, and its answer then holds for the second round.
    const Case cases[] = {
        {Status::Authorized, Status::Denied, Status::Authorized, 0},
        {Status::Denied, Status::Authorized, Status::Denied, 0},
        {Status::Restricted, Status::Authorized, Status::Restricted, 0},
        {Status::NotDetermined, Status::Authorized, Status::Authorized, 1},
        {Status::NotDetermined, Status::Denied, Status::Denied, 1},
    };
    for (const Case& c : cases) {
        AccessAuthorization auth("LARKSPAN_TEST_AUTHORIZATION_UNSET");
        auth.setForTesting(c.now, c.answer);
        // The second round checks that the first answer is kept and that no second prompt appears.
        for (int round = 0; round < 2; ++round) {
            std::optional<Status> got;
            auth.request([&](Status s) { got = s; });
            EXPECT_FALSE(got);  // never within the call
            // The callback arrives only once the queued work runs.
            clock.runUntilIdle();
            EXPECT_EQ(got, c.expected) << int(c.now) << " round " << round;
        }
        // Counted over both rounds, so at most one prompt per case.
        EXPECT_EQ(auth.promptsShown(), c.prompts) << int(c.now);
        EXPECT_EQ(auth.status(), c.expected);
    }
}

// The user's choice on the privacy page stands over the environment's word and over the
// answer given at a prompt, from the next use on, and it is kept for the next launch (a
// permission made anew reads it); the microphone follows its choice the same way.
TEST(AccessAuthorization, AChoiceOnThePrivacyPageStandsOverThePromptAndTheEnvironment) {
    audio::testing::TempDir dir;
    fnd::FileManager::setSandboxRoot(dir.path());
    ::setenv("LARKSPAN_TEST_AUTHORIZATION", "denied", 1);
    using Service = fnd::PrivacyChoices::Service;
    {
        // The environment says denied, and no page choice exists yet.
        AccessAuthorization auth("LARKSPAN_TEST_AUTHORIZATION", Service::Photos);
        EXPECT_EQ(auth.status(), Status::Denied);
        EXPECT_EQ(fnd::PrivacyChoices::choice(Service::Photos), std::nullopt);
        fnd::PrivacyChoices::setChoice(Service::Photos, true);
        EXPECT_EQ(auth.status(), Status::Authorized);
        // Back to undecided with a scripted no, so the next request prompts.
        auth.setForTesting(Status::NotDetermined, Status::Denied);
        dispatch::VirtualClock clock;
        std::optional<Status> answer;
        auth.request([&](Status s) { answer = s; });
        clock.runUntilIdle();
        EXPECT_EQ(answer, Status::Denied) << "the user said no at the prompt";
        // Setting the page choice after the prompt overrides the prompt's no.
        fnd::PrivacyChoices::setChoice(Service::Photos, true);
        auth.request([&](Status s) { answer = s; });
        clock.runUntilIdle();
        EXPECT_EQ(answer, Status::Authorized) << "and yes on the page afterwards";
        EXPECT_EQ(auth.promptsShown(), 1);
    }
    // A new permission for the same service reads the stored choice from the sandbox root.
    AccessAuthorization nextLaunch("LARKSPAN_TEST_AUTHORIZATION", Service::Photos);
    EXPECT_EQ(nextLaunch.status(), Status::Authorized);
    fnd::PrivacyChoices::setChoice(Service::Photos, false);
    EXPECT_EQ(nextLaunch.status(), Status::Denied);
    // No service is given, so page choices do not apply.
    AccessAuthorization unrelated("LARKSPAN_TEST_AUTHORIZATION");
    EXPECT_EQ(unrelated.status(), Status::Denied) << "a permission with no page row keeps the environment's";

    audio::Session& session = audio::Session::shared();
    session.reset();
    session.setRecordPermissionAnswer(false);
    // The scripted answer denies the microphone; the page choice then turns it to granted without
    // another request.
    session.requestRecordPermission({});
    EXPECT_EQ(session.recordPermission(), audio::Session::RecordPermission::Denied);
    fnd::PrivacyChoices::setChoice(Service::Microphone, true);
    EXPECT_EQ(session.recordPermission(), audio::Session::RecordPermission::Granted);
    session.reset();

    ::unsetenv("LARKSPAN_TEST_AUTHORIZATION");
    fnd::FileManager::setSandboxRoot("");
}

TEST(AccessAuthorization, EnvironmentSaysOtherwiseOnlyWithAKnownWord) {
    struct Case {
        const char* value;
        Status expected;
    };
    // Only the exact lower-case words change the status; unset, empty and differently cased values
    // leave it authorized.
    const Case cases[] = {{nullptr, Status::Authorized},
                          {"denied", Status::Denied},
                          {"restricted", Status::Restricted},
                          {"notDetermined", Status::NotDetermined},
                          {"authorized", Status::Authorized},
                          {"Denied", Status::Authorized},
                          {"", Status::Authorized}};
    for (const Case& c : cases) {
        if (c.value)
            ::setenv("LARKSPAN_TEST_AUTHORIZATION", c.value, 1);
        else
            ::unsetenv("LARKSPAN_TEST_AUTHORIZATION");
        AccessAuthorization auth("LARKSPAN_TEST_AUTHORIZATION");
        EXPECT_EQ(auth.status(), c.expected) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("LARKSPAN_TEST_AUTHORIZATION");
}

class PhotoLibrarySave : public ::testing::Test {
  protected:
    // The home override points videosDirectory at a fresh folder, and clip.mp4 is the source every
    // save copies.
    void SetUp() override {
        fs::create_directories(dir.file("home"));
        ui::UserDirectories::setHomeOverride(dir.file("home"));
        std::ofstream(dir.file("clip.mp4")) << "movie bytes";
    }
    // Cleared so that later tests see the real home.
    void TearDown() override { ui::UserDirectories::setHomeOverride(""); }

    std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    audio::testing::TempDir dir;
};

TEST_F(PhotoLibrarySave, CopiesUnderAFreeNameAndNeverOverwrites) {
    // The folder is made when missing.
    const std::string videos = dir.file("home/Videos");
    EXPECT_EQ(media::PhotoLibrary::videosDirectory(), videos);
    struct Case {
        const char* name;
        const char* expected;
    };
    // The cases run in order against the same folder, so the second empty name and the second
    // "Take.mp4" find their first names taken.
    const Case cases[] = {
        {"", "clip.mp4"},           {"", "clip 2.mp4"},      {"Take.mp4", "Take.mp4"},
        {"Take.mp4", "Take 2.mp4"}, {"../Up.mp4", "Up.mp4"},  // a name, never a path
    };
    for (const Case& c : cases) {
        fnd::Result<std::string> saved = media::PhotoLibrary::saveVideo(dir.file("clip.mp4"), c.name);
        ASSERT_TRUE(saved.ok()) << c.expected;
        EXPECT_EQ(*saved, videos + "/" + c.expected);
        EXPECT_EQ(read(*saved), "movie bytes");
    }
    // Nothing half-written stays behind.
    for (const auto& entry : fs::directory_iterator(videos))
        EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

TEST_F(PhotoLibrarySave, MissingVideoIsAnError) {
    EXPECT_FALSE(media::PhotoLibrary::saveVideo(dir.file("gone.mp4")).ok());
    EXPECT_FALSE(media::PhotoLibrary::saveVideo(dir.path()).ok());  // a folder is no video
    // A failed save leaves no file under the source's name.
    EXPECT_FALSE(fs::exists(dir.file("home/Videos/gone.mp4")));
}

}  // namespace
