/*
 * Offers a file to the desktop. forURL turns either a file URL or a plain path into both forms.
 * presentOptionsMenu shows an action menu whose three choices open the file in the default app,
 * show its folder in the file manager, or copy it. Opening and showing both go through send(),
 * which tells the delegate before handing the target to URLLauncher and again when it reports. The
 * menu and its choices hold the interaction only weakly, so once it is released they do nothing.
 * send() holds it strongly until the launch reports.
 */
#include "platform/ui/DocumentInteraction.h"

#include <sys/stat.h>

#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/ui/ActionMenu.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/URLLauncher.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace ui {

namespace {

// The menu tells the interaction when it closed without a choice.
class InteractionMenuDelegate : public ActionMenuDelegate {
public:
    explicit InteractionMenuDelegate(std::weak_ptr<fnd::Object> owner) : owner_(std::move(owner)) {}
    void actionMenuWasCancelled(ActionMenu&) override {
        // The owner is always the interaction's own weak_from_this, so the cast holds; once the
        // interaction is gone, nothing is sent.
        auto o = std::static_pointer_cast<DocumentInteraction>(owner_.lock());
        if (!o) return;
        if (auto d = o->delegate()) d->didDismissOptionsMenu(*o);
    }

private:
    std::weak_ptr<fnd::Object> owner_;
};

// Only this variable's address is used, as the key of the associated object.
const char kMenuDelegateKey = 0;

}  // namespace

DocumentInteraction::DocumentInteraction(std::string url, std::string path)
    : url_(std::move(url)), path_(std::move(path)) {}

std::shared_ptr<DocumentInteraction> DocumentInteraction::forURL(const std::string& url) {
    std::string path = url;
    std::string fileURL = url;
    // A file URL gives its path. Anything else is taken as a path and turned into a file URL, so
    // "/tmp/a.txt" keeps that path and gains a file URL.
    if (auto u = fnd::URL::parse(url); u && u->scheme() == "file") {
        path = u->path();
    } else {
        fileURL = fnd::URL::fileURL(url).absoluteString();
    }
    return std::make_shared<DocumentInteraction>(fileURL, path);
}

std::string DocumentInteraction::name() const {
    // The name is what follows the last slash; a path without a slash is its own name.
    size_t slash = path_.find_last_of('/');
    return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

bool DocumentInteraction::isMenuShown() const {
    auto m = menu_.lock();
    // The menu is held weakly, so it counts as shown only while it still exists and has a
    // controller presenting it.
    return m && m->presentingViewController();
}

bool DocumentInteraction::presentOptionsMenu(const Rect& rect, View& inView, bool animated) {
    struct stat st;
    // A file that is not there is logged and reported as false, and no menu is presented.
    if (::stat(path_.c_str(), &st) != 0) {
        fnd::logf(fnd::LogLevel::Error, "ui: nothing to offer: %s does not exist", path_.c_str());
        return false;
    }
    ViewController* top = ViewController::topViewController(inView.window());
    if (!top) return false;
    auto menu = std::make_shared<ActionMenu>();
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // Every choice locks the weak reference first; a released interaction turns the choice into a
    // no-op.
    auto self = [weak] { return std::static_pointer_cast<DocumentInteraction>(weak.lock()); };
    menu->addOption("Open with Default App", nullptr, ActionMenu::Order::Last, [self] {
        if (auto s = self()) s->openInDefaultApplication();
    });
    menu->addOption("Show in Folder", nullptr, ActionMenu::Order::Last, [self] {
        if (auto s = self()) s->showInFolder();
    });
    menu->addOption("Copy", nullptr, ActionMenu::Order::Last, [self] {
        if (auto s = self()) (void)s->copyToPasteboard();
    });
    auto menuDelegate = std::make_shared<InteractionMenuDelegate>(weak);
    // Attaching the delegate to the menu ties its lifetime to the menu's.
    menu->setAssociatedObject(&kMenuDelegateKey, menuDelegate);
    menu->setDelegate(menuDelegate);
    menu->popoverPresentation().sourceView = inView.sharedView();
    menu->popoverPresentation().sourceRect = rect;
    // Kept weakly, so the menu lives only as long as its presentation holds it.
    menu_ = menu;
    top->presentViewController(menu, animated);
    return true;
}

void DocumentInteraction::dismissMenu(bool animated) {
    if (auto m = menu_.lock(); m && m->presentingViewController()) m->dismissViewController(animated);
}

void DocumentInteraction::send(const std::string& target, const std::string& application) {
    // `keep` holds the interaction until URLLauncher reports, so didEndSending gets it even when
    // the caller has let go.
    auto keep = std::static_pointer_cast<DocumentInteraction>(shared_from_this());
    if (auto d = delegate()) d->willBeginSending(*this, application);
    URLLauncher::open(target, [keep, application](fnd::Status s) {
        if (auto d = keep->delegate()) d->didEndSending(*keep, application, s);
    });
}

void DocumentInteraction::openInDefaultApplication() { send(url_, kDefaultApplication); }

void DocumentInteraction::showInFolder() {
    size_t slash = path_.find_last_of('/');
    // The folder is everything before the last slash. "/a/b.txt" gives "/a", while "/b.txt" or a
    // name without a slash gives "/".
    std::string folder = slash == std::string::npos || slash == 0 ? "/" : path_.substr(0, slash);
    send(fnd::URL::fileURL(folder, true).absoluteString(), kFileManager);
}

fnd::Status DocumentInteraction::copyToPasteboard() {
    // One pasteboard item with two representations: the file URL's bytes and the plain path's
    // bytes.
    return Pasteboard::general().setItems({PasteboardItem{{"public.file-url", fnd::Data(url_.begin(), url_.end())},
                                                          {kPasteboardTypePlainText, fnd::Data(path_.begin(), path_.end())}}});
}

}  // namespace ui
