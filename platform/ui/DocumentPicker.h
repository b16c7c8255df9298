#pragma once
// ui::DocumentPicker — the app's file chooser over the real file system, presented as a
// form sheet: a bar (Cancel, and Save/Move when exporting), the user's folders (home,
// music, videos, ...), an Up button, the current path and a list of the current folder:
// folders first, then files, by name; hidden files are left out.
//
// Opening (Import, Open): only files whose type is among the document types are listed
// ("public.audio", "public.movie"/"public.video", "public.audiovisual-content",
// "public.item" for everything). It starts in the folder last used to pick or save a file
// (remembered in the standard user defaults), else the music folder (the videos folder when
// only video is asked for), else home. Tapping a file picks it: Import hands over a copy
// made in the sandbox's tmp/DocumentPickerIncoming (replacing an older copy of that name),
// Open the file itself. The path above the list can be typed into: Return goes to the
// folder typed, or picks the file typed ("~" is home; a relative path starts in the folder
// shown).
//
// Exporting (ExportToService, MoveToService): the given files are copied (or moved) into the
// folder the user is in when they tap Save (Move); a name already taken there gets " 2",
// " 3", ... before its extension, so nothing of the user's is overwritten. It starts in the
// folder last used, else the music folder, else the documents folder, else home.
//
// Where the desktop has a file chooser of its own (setDesktopChooser: the file-chooser
// portal), an opening picker asks it first when it appears, with its start folder, and
// covers its own list meanwhile with a line saying so and a way to browse here instead.
// A file chosen there is taken as a typed path is (so Import copies it in); a cancel there
// cancels the picker; a desktop that has no chooser, or a file that is not a song or video,
// shows the picker's own list. Cancelling the picker (Cancel, Escape) closes the desktop's.
//
// The picker closes itself; then the delegate hears what was picked (file URLs) or that it
// was cancelled. A folder that cannot be read shows why in the list and the picker stays
// usable; a failed copy shows an alert and the picker stays open. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/Error.h"
#include "platform/ui/DesktopFileChooser.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

namespace ui {

class Button;
class DocumentPicker;
class NavigationBar;
class NavigationItem;
class TextField;

class DocumentPickerDelegate {
public:
    virtual ~DocumentPickerDelegate() = default;
    virtual void documentPickerDidPick(DocumentPicker&, const std::vector<std::string>& /*urls*/) {}
    virtual void documentPickerWasCancelled(DocumentPicker&) {}
};

class DocumentPicker : public ViewController, public TableViewDataSource, public TableViewDelegate {
public:
    enum class Mode { Import, Open, ExportToService, MoveToService };
    struct Entry {
        std::string name;
        std::string path;
        bool isDirectory = false;
        uint64_t size = 0;
        bool selectable = true;
    };

    static std::shared_ptr<DocumentPicker> forOpening(std::vector<std::string> documentTypes, Mode mode = Mode::Import);
    static std::shared_ptr<DocumentPicker> forExporting(std::vector<std::string> fileURLs,
                                                        Mode mode = Mode::ExportToService);

    Mode mode() const { return mode_; }
    bool isExporting() const { return mode_ == Mode::ExportToService || mode_ == Mode::MoveToService; }
    const std::vector<std::string>& documentTypes() const { return types_; }
    const std::vector<std::string>& exportedURLs() const { return exported_; }

    std::shared_ptr<DocumentPickerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<DocumentPickerDelegate> d) { delegate_ = std::move(d); }

    // The folder shown; where it starts (see above) until showDirectory() moves it.
    const std::string& directory() const { return directory_; }
    // Lists `path`. When it cannot be read the list says why, the error is kept, and the
    // picker stays in that folder (Up and the places still work). Answers whether it was read.
    bool showDirectory(const std::string& path);
    const std::vector<Entry>& entries() const { return entries_; }
    const std::optional<fnd::Error>& directoryError() const { return error_; }
    // The row of a name in the current list (nullopt when not listed).
    std::optional<IndexPath> indexPathForName(const std::string& name) const;

    // Goes to a typed path: a folder is shown, a file is picked (when opening and its type
    // is asked for); anything else shows why in an alert. Answers whether it went there.
    bool goToPath(const std::string& typed);
    // Under the name of a folder that does not exist (not made yet, or moved away).
    static constexpr const char* kMissingFolderHint = "Choose another place above, or type a path.";
    // Where pickers start once a file was picked or saved (the user defaults' key).
    static constexpr const char* kLastFolderKey = "DocumentPickerLastFolder";

    // The desktop's file chooser that opening pickers ask first (null: none, the default).
    static void setDesktopChooser(std::shared_ptr<DesktopFileChooser> chooser);
    static std::shared_ptr<DesktopFileChooser> desktopChooser();
    // Whether the desktop's chooser is open for this picker (its own list is covered).
    bool isWaitingForDesktopChooser() const { return desktopChoice_ != 0; }
    // The line and the button over the list while the desktop's chooser is open.
    View* desktopChooserCover() const { return cover_.get(); }
    Button* browseHereButton() const { return browseHere_.get(); }
    static constexpr const char* kDesktopChooserText = "Choose the file in the window that opened.";
    static constexpr const char* kBrowseHereTitle = "Browse Here Instead";
    // Closes the desktop's chooser and shows the picker's own list.
    void browseHere();

    // What the controls do.
    void pickFile(const std::string& path);
    void saveHere();
    void cancel();
    void goUp();

    // Whether a file's extension belongs to one of the document types.
    static bool matches(const std::string& path, const std::vector<std::string>& types);
    static std::string incomingDirectory();
    // The folder a new picker of this kind starts in.
    static std::string startingDirectory(Mode mode, const std::vector<std::string>& types);

    TableView* tableView() const { return table_.get(); }
    NavigationBar* bar() const { return bar_.get(); }
    TextField* pathField() const { return pathField_.get(); }

    void loadView() override;
    void viewDidAppear(bool animated) override;
    // Escape: as Cancel.
    bool cancelPresentation() override {
        cancel();
        return true;
    }

    // TableViewDataSource / TableViewDelegate
    int numberOfRows(TableView&, int section) override;
    std::shared_ptr<TableViewCell> cellForRow(TableView&, IndexPath indexPath) override;
    std::optional<IndexPath> willSelectRow(TableView&, IndexPath indexPath) override;
    void didSelectRow(TableView&, IndexPath indexPath) override;

    DocumentPicker(Mode mode, std::vector<std::string> types, std::vector<std::string> exported);

private:
    void finish(std::vector<std::string> urls);
    void showFailure(const std::string& title, const fnd::Error& error);
    void refreshChrome();
    void askDesktopChooser();
    void desktopChooserDone(DesktopFileChooser::Outcome outcome, const std::vector<std::string>& urls);
    void closeDesktopChooser();
    void showCover(bool shown);

    Mode mode_;
    std::vector<std::string> types_, exported_;
    std::weak_ptr<DocumentPickerDelegate> delegate_;
    std::string directory_;
    std::vector<Entry> entries_;
    std::optional<fnd::Error> error_;
    bool finishing_ = false;
    bool desktopAsked_ = false;
    uint64_t desktopChoice_ = 0;

    std::shared_ptr<NavigationBar> bar_;
    std::shared_ptr<NavigationItem> item_;
    std::shared_ptr<View> places_;
    std::shared_ptr<Button> up_;
    std::shared_ptr<TextField> pathField_;
    std::shared_ptr<TableView> table_;
    std::shared_ptr<View> cover_;
    std::shared_ptr<Button> browseHere_;
};

}  // namespace ui
