/*
 * Builds, shows and sends a mail message. Setters update message_ and call refresh(), which copies
 * it into the sheet once the view is loaded. message() reads the on-screen To and Subject fields
 * back over the stored values. send() writes attachments into a fresh folder under
 * attachmentsDirectory(). It then hands the message to a test Sender if one is set, or else spawns
 * xdg-email, whose exit status arrives on the main queue. finish() reports to the delegate once
 * per composer.
 */
#include "platform/ui/MailComposer.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/UUID.h"
#include "platform/ui/HTMLDocument.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/TextField.h"
#include "platform/ui/URLLauncher.h"

// Passed to posix_spawnp so xdg-email inherits this process's environment.
extern char** environ;

namespace ui {

namespace {

// Allocated once and never deleted, so it outlives other statics. An empty function means
// xdg-email is used.
MailComposer::Sender& testSender() {
    static auto* s = new MailComposer::Sender();
    return *s;
}

// Replaces control characters, '/' and DEL byte by byte with '_'; "../evil/name\n.wav" becomes
// ".._evil_name_.wav". A result that is empty, "." or ".." becomes "Attachment".
std::string safeName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) out += (c < 0x20 || c == '/' || c == 0x7f) ? '_' : char(c);
    if (out.empty() || out == "." || out == "..") out = "Attachment";
    return out;
}

// Splits on ',' or ';', trims spaces and tabs, and drops blank pieces: "a@x, ;b@y" gives {"a@x",
// "b@y"}.
std::vector<std::string> splitRecipients(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    auto push = [&] {
        size_t a = cur.find_first_not_of(" \t"), b = cur.find_last_not_of(" \t");
        if (a != std::string::npos) out.push_back(cur.substr(a, b - a + 1));
        cur.clear();
    };
    for (char c : text) {
        if (c == ',' || c == ';') push();
        else cur += c;
    }
    push();
    return out;
}

// Joins with ", ", a form that splitRecipients reads back to the same list.
std::string joinRecipients(const std::vector<std::string>& list) {
    std::string out;
    for (auto& r : list) out += (out.empty() ? "" : ", ") + r;
    return out;
}

// Removes the attachment folders of sends older than a day.
void sweepOldAttachments(const std::string& dir) {
    // The error_code overloads report failures instead of throwing. An entry whose time cannot be
    // read is left alone.
    std::error_code ec;
    auto now = std::filesystem::file_time_type::clock::now();
    for (auto& e : std::filesystem::directory_iterator(dir, ec)) {
        auto t = e.last_write_time(ec);
        // Age is the entry's last write time, measured on the filesystem clock.
        if (!ec && now - t > std::chrono::hours(24)) std::filesystem::remove_all(e.path(), ec);
    }
}

// Starts xdg-email; `done` gets its exit status on the main queue (-1: could not start).
bool spawnMailProgram(const std::vector<std::string>& args, std::function<void(int)> done) {
    // argv points into the strings of args, so args must outlive the spawn. args[0] is the program
    // name, and the list ends with the null pointer exec requires.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches PATH. A nonzero return means no child was started, and false lets the
    // caller report it.
    if (posix_spawnp(&pid, "xdg-email", nullptr, nullptr, argv.data(), environ) != 0) return false;
    // A detached thread waits for the child so the main thread never blocks. waitpid is retried
    // when a signal interrupts it.
    std::thread([pid, done] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child that did not exit normally, for example one killed by a signal, is reported as
        // -1.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // The result is posted to the main queue, where the composer's code must run.
        dispatch::Queue::main().async([done, code] { done(code); });
    }).detach();
    return true;
}

}  // namespace

// HTML is parsed into blocks, and images and rules are dropped. A list item is preceded by one
// newline and its marker; any other block by a blank line. The first block gets no separator.
std::string MailMessage::plainBody() const {
    if (!bodyIsHTML) return body;
    HTMLDocument doc = HTMLDocument::parse(body);
    std::string out;
    for (auto& b : doc.blocks) {
        if (b.kind == HTMLBlock::Kind::Image || b.kind == HTMLBlock::Kind::Rule) continue;
        if (!out.empty()) out += b.kind == HTMLBlock::Kind::ListItem ? "\n" : "\n\n";
        if (b.kind == HTMLBlock::Kind::ListItem) out += b.marker + " ";
        out += b.text;
    }
    // A body of only line breaks (an empty HTML body, or "<br><br>") is blank lines.
    if (doc.blocks.empty()) {
        size_t breaks = 0;
        // Each "<br" occurrence counts as one line break, so "<br><br>" yields "\n\n". Stepping
        // past the match avoids counting it twice.
        for (size_t p = 0; (p = body.find("<br", p)) != std::string::npos; ++p) ++breaks;
        out.assign(breaks, '\n');
    }
    return out;
}

MailComposer::MailComposer() { setModalPresentationStyle(ModalPresentationStyle::FormSheet); }

// A test sender counts as a mail program, so the tests do not need xdg-email installed.
bool MailComposer::canSendMail() {
    return static_cast<bool>(testSender()) || URLLauncher::isProgramAvailable("xdg-email");
}

void MailComposer::setSender(Sender sender) { testSender() = std::move(sender); }

// send() creates this folder on demand.
std::string MailComposer::attachmentsDirectory() {
    return fnd::FileManager::defaultManager().temporaryDirectory() + "/MailAttachments";
}

void MailComposer::setSubject(std::string subject) {
    message_.subject = std::move(subject);
    refresh();
}

void MailComposer::setToRecipients(std::vector<std::string> to) {
    message_.to = std::move(to);
    refresh();
}

void MailComposer::setMessageBody(std::string body, bool isHTML) {
    message_.body = std::move(body);
    message_.bodyIsHTML = isHTML;
    refresh();
}

// The name is cleaned here, so the sheet lists the same name that send() writes to disk.
void MailComposer::addAttachment(fnd::Data data, std::string mimeType, std::string fileName) {
    message_.attachments.push_back({std::move(data), std::move(mimeType), safeName(fileName)});
    refresh();
}

// Text in the visible fields wins over the stored values. Before loadView() the fields are null,
// and message_ is returned unchanged.
MailMessage MailComposer::message() const {
    MailMessage m = message_;
    if (to_) m.to = splitRecipients(to_->text());
    if (subject_) m.subject = subject_->text();
    return m;
}

void MailComposer::loadView() {
    auto v = std::make_shared<View>(Rect{0, 0, kFormSheetSize.width, kFormSheetSize.height});
    v->setBackgroundColor(Color::white());
    double w = v->bounds().width();
    bar_ = std::make_shared<NavigationBar>(Rect{0, 0, w, NavigationBar::kHeight});
    bar_->setAutoresizingMask(FlexibleWidth);
    auto item = std::make_shared<NavigationItem>("New Message");
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    item->setLeftBarButtonItem(BarButtonItem::system(BarButtonItem::SystemItem::Cancel, [weak](BarButtonItem&) {
        if (auto self = std::static_pointer_cast<MailComposer>(weak.lock())) self->cancel();
    }));
    item->setRightBarButtonItem(std::make_shared<BarButtonItem>("Send", BarButtonItem::Style::Done, [weak](BarButtonItem&) {
        if (auto self = std::static_pointer_cast<MailComposer>(weak.lock())) self->send();
    }));
    bar_->setItems({item});
    v->addSubview(bar_);

    double y = NavigationBar::kHeight + 8;
    // Each row places a grey caption and a flexible-width field at y, then moves y down by a field
    // height plus 8. The field is assigned through the reference, so to_ and subject_ get the
    // created fields.
    auto row = [&](const char* caption, std::shared_ptr<TextField>& field) {
        auto l = std::make_shared<Label>(Rect{12, y, 70, TextField::kHeight});
        l->setText(caption);
        l->setTextColor(Color::gray());
        v->addSubview(l);
        field = std::make_shared<TextField>(Rect{84, y, w - 96, TextField::kHeight});
        field->setAccessibilityLabel(caption);
        field->setAutoresizingMask(FlexibleWidth);
        v->addSubview(field);
        y += TextField::kHeight + 8;
    };
    row("To:", to_);
    row("Subject:", subject_);
    // Starts 20 points tall; refresh() sets its height to fit its text.
    attachments_ = std::make_shared<Label>(Rect{12, y, w - 24, 20});
    attachments_->setNumberOfLines(0);
    attachments_->setFont(Font::system(13));
    attachments_->setAutoresizingMask(FlexibleWidth);
    v->addSubview(attachments_);
    // Initial frame only; refresh() moves the body below the attachment list.
    body_ = std::make_shared<Label>(Rect{12, y + 28, w - 24, v->bounds().height() - y - 40});
    body_->setNumberOfLines(0);
    body_->setFont(Font::system(15));
    body_->setAutoresizingMask(FlexibleWidth);
    v->addSubview(body_);
    setView(v);
    // Fills the fields with values set before the view existed. refresh() then lays out the
    // attachment list and the body.
    to_->setText(joinRecipients(message_.to));
    subject_->setText(message_.subject);
    refresh();
}

void MailComposer::refresh() {
    // Setters may run before the view exists. loadView() calls refresh() itself, so nothing is
    // lost.
    if (!isViewLoaded()) return;
    // A field being edited keeps what the user is typing instead of being overwritten from
    // message_.
    if (to_ && !to_->isEditing()) to_->setText(joinRecipients(message_.to));
    if (subject_ && !subject_->isEditing()) subject_->setText(message_.subject);
    std::string list;
    // A KB here is 1024 bytes, so a 3-byte attachment shows "0.0 KB".
    for (auto& a : message_.attachments)
        list += (list.empty() ? "" : "\n") + fnd::format("\U0001F4CE %s (%.1f KB)", a.fileName.c_str(),
                                                         double(a.data.size()) / 1024);
    attachments_->setText(list);
    // The list's height follows its wrapped text, with 1000 points as the limit. The body starts
    // 12 points below the list.
    Size s = attachments_->sizeThatFits({attachments_->bounds().width(), 1000});
    Rect f = attachments_->frame();
    attachments_->setFrame({f.x(), f.y(), f.width(), s.height});
    Rect bf = body_->frame();
    double top = f.y() + s.height + 12;
    body_->setText(message_.plainBody());
    // The text starts under the fields, as in a mail program (a label centres its text in
    // its height): as tall as the text, within the sheet.
    const double room = std::max(0.0, view()->bounds().height() - top - 12);
    const Size text = body_->sizeThatFits({bf.width(), room});
    body_->setFrame({bf.x(), top, bf.width(), std::min(room, text.height)});
}

void MailComposer::finish(MailComposeResult result, std::optional<fnd::Error> error) {
    // After the first outcome every later call does nothing, so the delegate hears exactly one
    // result.
    if (finished_) return;
    finished_ = true;
    if (error) fnd::logf(fnd::LogLevel::Error, "ui: mail not sent: %s", error->localizedDescription().c_str());
    // Holds a strong reference across the delegate call, since the delegate may dismiss and
    // release the composer.
    auto keep = sharedController();
    if (auto d = delegate()) d->mailComposerDidFinish(*this, result, error);
}

void MailComposer::cancel() { finish(MailComposeResult::Cancelled, std::nullopt); }

void MailComposer::send() {
    if (finished_) return;
    // Taken first, so text typed in the fields is what gets sent.
    MailMessage m = message();
    // Fails before any files are written.
    if (!canSendMail())
        return finish(MailComposeResult::Failed,
                      fnd::Error(kErrorDomain, 1, "No mail program is set up here (xdg-email is missing)"));

    // Attachments become files the mail program can read.
    std::vector<std::string> paths;
    if (!m.attachments.empty()) {
        auto& fm = fnd::FileManager::defaultManager();
        const std::string root = attachmentsDirectory();
        (void)fm.createDirectory(root, true, 0700);
        // Old folders are swept on every send that has attachments, so they do not pile up.
        sweepOldAttachments(root);
        // A random folder per send keeps the files of separate sends apart.
        const std::string dir = root + "/" + fnd::UUID::random().string();
        if (auto made = fm.createDirectory(dir, true, 0700); !made)
            return finish(MailComposeResult::Failed, made.error());
        std::vector<std::string> used;
        for (auto& a : m.attachments) {
            std::string name = a.fileName;
            // Repeated names get a number prefix starting at 2: three "a.txt" become "a.txt", "2
            // a.txt" and "3 a.txt".
            for (int i = 2; std::find(used.begin(), used.end(), name) != used.end(); ++i)
                name = std::to_string(i) + " " + a.fileName;
            used.push_back(name);
            std::string path = dir + "/" + name;
            // Any write failure stops the send with that error. Files already written stay until a
            // later sweep removes them.
            if (auto written = fm.writeFile(path, a.data, true, 0600); !written)
                return finish(MailComposeResult::Failed, written.error());
            paths.push_back(path);
        }
    }

    // A test sender gets the message and paths synchronously, and its Status decides Sent or
    // Failed.
    if (Sender& sender = testSender(); sender) {
        fnd::Status s = sender(m, paths);
        if (s) return finish(MailComposeResult::Sent, std::nullopt);
        return finish(MailComposeResult::Failed, s.error());
    }
    // Options come first and recipients last as plain arguments. An empty subject or body is left
    // out.
    std::vector<std::string> args{"xdg-email", "--utf8"};
    if (!m.subject.empty()) args.insert(args.end(), {"--subject", m.subject});
    std::string body = m.plainBody();
    if (!body.empty()) args.insert(args.end(), {"--body", body});
    for (auto& c : m.cc) args.insert(args.end(), {"--cc", c});
    for (auto& b : m.bcc) args.insert(args.end(), {"--bcc", b});
    for (auto& p : paths) args.insert(args.end(), {"--attach", p});
    for (auto& t : m.to) args.push_back(t);
    // The callback's reference keeps the composer alive until the exit status arrives, even after
    // dismissal.
    auto self = std::static_pointer_cast<MailComposer>(sharedController());
    bool started = spawnMailProgram(args, [self](int code) {
        if (code == 0) return self->finish(MailComposeResult::Sent, std::nullopt);
        self->finish(MailComposeResult::Failed,
                     fnd::Error(kErrorDomain, 2, fnd::format("The mail program could not take the message (xdg-email "
                                                             "exit status %d)", code)));
    });
    // When the spawn fails the callback never runs, so the failure is reported here.
    if (!started)
        finish(MailComposeResult::Failed, fnd::Error(kErrorDomain, 1, "The mail program could not be started"));
}

}  // namespace ui
