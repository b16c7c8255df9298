/*
 * Tests the mail composer and document sharing in a live window. SetUp points the sandbox and
 * pasteboard at a temporary directory and shows a root controller. TearDown resets the static
 * sender, opener, pasteboard, sandbox and touch dispatcher, so no test leaks into the next. Mail
 * tests replace xdg-email with a Sender lambda, and sharing tests replace the desktop with a URL
 * opener. A virtual clock drives queued work and presentation.
 */
#include "platform/ui/MailComposer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/URL.h"
#include "platform/ui/ActionMenu.h"
#include "platform/ui/Button.h"
#include "platform/ui/Control.h"
#include "platform/ui/DocumentInteraction.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/URLLauncher.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/SelfSpawn.h"

namespace ui {
namespace {

// One delegate records every callback of both features as a line in log, so a test compares the
// whole sequence. "mail 2" is Sent, "mail 3" Failed and "mail 0" Cancelled. The mail callback
// dismisses the composer, as a delegate must.
struct Outcome : MailComposerDelegate, DocumentInteractionDelegate {
    std::vector<std::string> log;
    void mailComposerDidFinish(MailComposer& c, MailComposeResult r, const std::optional<fnd::Error>& e) override {
        log.push_back("mail " + std::to_string(int(r)) + (e ? " " + e->localizedDescription() : ""));
        c.dismissViewController(true);
    }
    void willBeginSending(DocumentInteraction&, const std::string& app) override { log.push_back("will " + app); }
    void didEndSending(DocumentInteraction&, const std::string& app, const fnd::Status& s) override {
        log.push_back("did " + app + (s ? " ok" : " " + s.error().localizedDescription()));
    }
    void didDismissOptionsMenu(DocumentInteraction&) override { log.push_back("dismissed"); }
};

class SharingTest : public ::testing::Test {
protected:
    void SetUp() override {
        fnd::FileManager::setSandboxRoot(dir / "sandbox");
        Pasteboard::setStorageDirectory(dir / "boards");
        window = std::make_shared<Window>(Rect{0, 0, 1024, 768});
        root = std::make_shared<ViewController>();
        ViewController::setRootViewController(*window, root);
        window->makeKeyAndVisible();
        // Runs queued work so the window and root controller are settled before each test.
        clock.runUntilIdle();
    }
    void TearDown() override {
        ViewController::setRootViewController(*window, nullptr);
        MailComposer::setSender({});
        URLLauncher::setOpener({});
        Pasteboard::setStorageDirectory("");
        fnd::FileManager::setSandboxRoot("");
        TouchDispatcher::shared().reset();
    }

    lktest::TempDir dir;
    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> root;
    std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
};

TEST_F(SharingTest, MailIsHandedToTheMailProgramWithItsAttachments) {
    std::vector<MailMessage> sent;
    std::vector<std::string> files;
    // Reads each written attachment back as "name=contents". This proves the files exist, with the
    // right bytes, when the sender runs.
    MailComposer::setSender([&](const MailMessage& m, const std::vector<std::string>& paths) {
        sent.push_back(m);
        for (auto& p : paths) {
            std::ifstream in(p, std::ios::binary);
            files.push_back(p.substr(p.find_last_of('/') + 1) + "=" +
                            std::string(std::istreambuf_iterator<char>(in), {}));
        }
        return fnd::Status{};
    });
    ASSERT_TRUE(MailComposer::canSendMail());
    auto mail = std::make_shared<MailComposer>();
    mail->setDelegate(outcome);
    mail->setSubject("My Song (excerpt)");
    mail->setToRecipients({"support@example.com"});
    mail->setMessageBody("<br><br>Larkspan 1.0<br>iPad13,1<br>iOS 17.4", true);
    mail->addAttachment({'a', 'u', 'd'}, "audio/mp4", "My Song (excerpt).m4a");
    // The "../" prefix, the '/' and the newline exercise name cleaning; the expected result is
    // ".._evil_name_.wav".
    mail->addAttachment({'x'}, "audio/wav", "../evil/name\n.wav");
    root->presentViewController(mail, false);
    clock.runUntilIdle();
    NavigationBar* bar = nullptr;
    // Finds the composer's navigation bar among its subviews; its single right button is Send.
    for (auto& v : mail->view()->subviews())
        if (auto* b = dynamic_cast<NavigationBar*>(v.get())) bar = b;
    ASSERT_NE(bar, nullptr);
    window->layoutIfNeeded();
    ASSERT_EQ(bar->rightButtons().size(), 1u);
    input.tap(*bar->rightButtons()[0]);
    // Gives the tap, the send and the delegate's dismissal time to complete.
    clock.advance(1);

    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].subject, "My Song (excerpt)");
    EXPECT_EQ(sent[0].to, (std::vector<std::string>{"support@example.com"}));
    // plainBody() turns the HTML line breaks into newlines.
    EXPECT_EQ(sent[0].plainBody(), "\n\nLarkspan 1.0\niPad13,1\niOS 17.4");
    EXPECT_EQ(files, (std::vector<std::string>{"My Song (excerpt).m4a=aud", ".._evil_name_.wav=x"}));
    EXPECT_EQ(outcome->log, (std::vector<std::string>{"mail 2"}));
    // The delegate's dismissal has run, so nothing is presented any more.
    EXPECT_EQ(root->presentedViewController(), nullptr);
}

TEST_F(SharingTest, WithoutAMailProgramSendingFailsClearlyAndCancelIsReported) {
    MailComposer::setSender({});
    // Depends on whether xdg-email exists on this machine, so the no-program branch runs only
    // where it is missing.
    EXPECT_EQ(MailComposer::canSendMail(), URLLauncher::isProgramAvailable("xdg-email"));
    auto mail = std::make_shared<MailComposer>();
    mail->setDelegate(outcome);
    if (!MailComposer::canSendMail()) {
        mail->send();
        EXPECT_EQ(outcome->log, (std::vector<std::string>{"mail 3 No mail program is set up here (xdg-email is missing)"}));
    }
    // A program that refuses the message is a failure with its reason.
    MailComposer::setSender([](const MailMessage&, const std::vector<std::string>&) {
        return fnd::Status(fnd::Error("test", 5, "the mail program crashed"));
    });
    outcome->log.clear();
    auto second = std::make_shared<MailComposer>();
    second->setDelegate(outcome);
    second->send();
    // The second send is ignored, so the log holds one failure.
    second->send();  // once only
    auto third = std::make_shared<MailComposer>();
    third->setDelegate(outcome);
    // Cancel works on a composer that was never presented.
    third->cancel();
    EXPECT_EQ(outcome->log, (std::vector<std::string>{"mail 3 the mail program crashed", "mail 0"}));
}

TEST_F(SharingTest, OpenInAnotherAppGoesThroughTheDesktopWithAResult) {
    std::string file = dir / "export.m4a";
    std::ofstream(file) << "audio";
    std::vector<std::string> handed;
    bool accept = true;
    // Records each URL and returns accept, letting the test make the desktop accept or refuse.
    URLLauncher::setOpener([&](const std::string& url) {
        handed.push_back(url);
        return accept;
    });
    auto button = std::make_shared<Button>(Rect{900, 20, 80, 44});
    root->view()->addSubview(button);
    auto share = DocumentInteraction::forURL(fnd::URL::fileURL(file).absoluteString());
    share->setDelegate(outcome);
    EXPECT_EQ(share->name(), "export.m4a");
    ASSERT_TRUE(share->presentOptionsMenu(button->frame(), *root->view(), true));
    clock.advance(1);
    auto* menu = dynamic_cast<ActionMenu*>(root->presentedViewController());
    ASSERT_NE(menu, nullptr);
    // With the button near the top edge, the menu's arrow is expected to point up.
    EXPECT_EQ(menu->popoverPresentation().arrowDirection, PopoverArrowUp);
    // Tapping the first row hands the file URL to the opener, as the "default application" log
    // entries show.
    input.tap(*menu->rowForOption(0));
    clock.advance(1);
    EXPECT_EQ(handed, (std::vector<std::string>{fnd::URL::fileURL(file).absoluteString()}));
    EXPECT_EQ(outcome->log, (std::vector<std::string>{"will default application", "did default application ok"}));

    // The desktop refusing is reported; "Show in Folder" opens the folder.
    outcome->log.clear();
    accept = false;
    share->showInFolder();
    clock.runUntilIdle();
    // "Show in Folder" hands over the folder's URL. Because accept is false, the second log line
    // reports the refusal.
    EXPECT_EQ(handed.back(), fnd::URL::fileURL(dir.path(), true).absoluteString());
    ASSERT_EQ(outcome->log.size(), 2u);
    // rfind from position 0 checks for a prefix only.
    EXPECT_EQ(outcome->log[1].rfind("did file manager The desktop could not open", 0), 0u);

    // Copy puts the file on the pasteboard; a tap outside the menu only closes it.
    ASSERT_TRUE(share->copyToPasteboard());
    EXPECT_EQ(Pasteboard::general().string(), file);
    outcome->log.clear();
    ASSERT_TRUE(share->presentOptionsMenu(button->frame(), *root->view(), false));
    clock.advance(1);
    // A tap at (100, 700) lies outside the menu, so only the dismissal is logged.
    input.tap({100, 700});
    clock.advance(1);
    EXPECT_EQ(outcome->log, (std::vector<std::string>{"dismissed"}));

    // Nothing to offer when the file is gone.
    std::filesystem::remove(file);
    // With the file removed, there is no menu to show.
    EXPECT_FALSE(share->presentOptionsMenu(button->frame(), *root->view(), false));
}

}  // namespace
}  // namespace ui
