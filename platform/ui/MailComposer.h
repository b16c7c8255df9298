#pragma once
// ui::MailComposer — a message to write and send: recipients, subject, body (plain or
// HTML) and attachments, shown as a sheet with Cancel and Send. Sending hands the message
// to the desktop's mail program through xdg-email (attachments are written to files in the
// sandbox's tmp/MailAttachments first, since the mail program reads them by path); an HTML
// body goes as its text.
//
// What a caller may rely on:
// - canSendMail() is true exactly when a mail program can be reached (xdg-email on PATH, or
//   a sender set for tests). Sending without one fails; nothing crashes.
// - The delegate hears once how it ended: Sent (handed to the mail program), Cancelled, or
//   Failed with an error saying why. It dismisses the composer itself.
// - Attachment names are made safe for a file name ('/' and control characters replaced,
//   empty names become "Attachment"); folders of earlier sends older than a day are removed.
// Main thread only.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/ViewController.h"

namespace ui {

class Label;
class MailComposer;
class NavigationBar;
class TextField;

// The platform's numbers.
enum class MailComposeResult { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };

class MailComposerDelegate {
public:
    virtual ~MailComposerDelegate() = default;
    virtual void mailComposerDidFinish(MailComposer&, MailComposeResult, const std::optional<fnd::Error>&) = 0;
};

struct MailAttachment {
    fnd::Data data;
    std::string mimeType;
    std::string fileName;
};

struct MailMessage {
    std::vector<std::string> to, cc, bcc;
    std::string subject;
    std::string body;  // as given
    bool bodyIsHTML = false;
    std::vector<MailAttachment> attachments;
    // The body as plain text (HTML turned into its text).
    std::string plainBody() const;
};

class MailComposer : public ViewController {
public:
    // Hands a message to a mail program: the paths are the attachments written to files.
    using Sender = std::function<fnd::Status(const MailMessage&, const std::vector<std::string>& attachmentPaths)>;
    static constexpr const char* kErrorDomain = "ui.MailComposer";

    MailComposer();

    static bool canSendMail();
    // Replaces xdg-email (tests); an empty function restores it.
    static void setSender(Sender sender);
    static std::string attachmentsDirectory();

    std::shared_ptr<MailComposerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MailComposerDelegate> d) { delegate_ = std::move(d); }

    void setSubject(std::string subject);
    void setToRecipients(std::vector<std::string> to);
    void setCcRecipients(std::vector<std::string> cc) { message_.cc = std::move(cc); }
    void setBccRecipients(std::vector<std::string> bcc) { message_.bcc = std::move(bcc); }
    void setMessageBody(std::string body, bool isHTML);
    void addAttachment(fnd::Data data, std::string mimeType, std::string fileName);
    // The message as it stands (the fields on screen included).
    MailMessage message() const;

    // What the bar's buttons do.
    void send();
    void cancel();

    void loadView() override;
    // Escape: as Cancel.
    bool cancelPresentation() override {
        cancel();
        return true;
    }

private:
    void finish(MailComposeResult result, std::optional<fnd::Error> error);
    void refresh();

    MailMessage message_;
    std::weak_ptr<MailComposerDelegate> delegate_;
    bool finished_ = false;
    std::shared_ptr<NavigationBar> bar_;
    std::shared_ptr<TextField> to_, subject_;
    std::shared_ptr<Label> attachments_, body_;
};

}  // namespace ui
