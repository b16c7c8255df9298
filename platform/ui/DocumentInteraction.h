#pragma once
// ui::DocumentInteraction — offers a file to other programs ("open in another app"): a
// menu anchored to a rectangle of a view with "Open with Default App" (the desktop opens
// the file with the program it associates with its type, through xdg-open), "Show in
// Folder" (opens the folder holding it) and "Copy" (puts the file on the general
// pasteboard as a file URL and as its path in text).
//
// The delegate hears willBeginSending before the file goes out and didEndSending with
// the result (an error saying why it could not be opened), and didDismissOptionsMenu when
// the menu closes without a choice. Keep the object alive while its menu is up (the menu
// holds it only weakly). Main thread only.

#include <memory>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Geometry.h"

namespace ui {

class ActionMenu;
class DocumentInteraction;
class View;

class DocumentInteractionDelegate {
public:
    virtual ~DocumentInteractionDelegate() = default;
    virtual void willBeginSending(DocumentInteraction&, const std::string& /*application*/) {}
    virtual void didEndSending(DocumentInteraction&, const std::string& /*application*/, const fnd::Status&) {}
    virtual void didDismissOptionsMenu(DocumentInteraction&) {}
};

class DocumentInteraction : public fnd::Object {
public:
    static constexpr const char* kDefaultApplication = "default application";
    static constexpr const char* kFileManager = "file manager";

    // A file URL (or a path).
    static std::shared_ptr<DocumentInteraction> forURL(const std::string& url);

    const std::string& url() const { return url_; }
    const std::string& path() const { return path_; }
    // The file's name, for menus.
    std::string name() const;

    std::shared_ptr<DocumentInteractionDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<DocumentInteractionDelegate> d) { delegate_ = std::move(d); }

    // Presents the menu from the front-most controller of the view's window, pointing at
    // `rect` (in the view's coordinates). False when it cannot: no file at the URL, or the
    // view is in no window with a controller.
    bool presentOptionsMenu(const Rect& rect, View& inView, bool animated);
    void dismissMenu(bool animated);
    bool isMenuShown() const;

    // The menu's entries, also callable directly.
    void openInDefaultApplication();
    void showInFolder();
    fnd::Status copyToPasteboard();

    explicit DocumentInteraction(std::string url, std::string path);

private:
    void send(const std::string& target, const std::string& application);

    std::string url_, path_;
    std::weak_ptr<DocumentInteractionDelegate> delegate_;
    std::weak_ptr<ActionMenu> menu_;
};

}  // namespace ui
