/*
 * A file chooser controller for opening or importing songs and videos, or for saving or moving
 * files into a folder. showDirectory lists one folder at a time, filtering files through matches,
 * and leaves directory_, entries_ and error_ as the state that the table data source,
 * refreshChrome and the actions all read. When opening, viewDidAppear first asks the desktop's own
 * chooser, if one was set with setDesktopChooser, and covers the in-app list meanwhile; Browse
 * Here closes that chooser. Picking or saving ends in finish, and cancelling in cancel; both
 * dismiss the sheet first and tell the delegate afterwards.
 */
#include "platform/ui/DocumentPicker.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Application.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/Button.h"
#include "platform/ui/DisplayHost.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/TextField.h"
#include "platform/ui/UserDirectories.h"

namespace ui {

namespace {

constexpr double kPlacesHeight = 44;
constexpr double kPathHeight = 36;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Allocated once and never freed, so the set stays usable even during static destruction at exit.
const std::set<std::string>& audioExtensions() {
    static const std::set<std::string>& e = *new std::set<std::string>{"m4a", "mp3", "aac", "wav", "wave", "aif", "aiff", "aifc", "caf",
                                         "flac", "ogg", "oga", "opus", "m4b", "mp2", "ac3", "wma", "amr"};
    return e;
}

const std::set<std::string>& videoExtensions() {
    static const std::set<std::string>& e = *new std::set<std::string>{"mp4", "m4v", "mov", "qt", "avi", "mkv", "webm", "mpg", "mpeg", "3gp",
                                         "wmv", "ogv", "ts", "mts"};
    return e;
}

// The generic types count too, because they accept anything, songs included; this only steers the
// starting folder and the chooser's title.
bool wantsAudio(const std::vector<std::string>& types) {
    for (auto& t : types)
        if (t == "public.audio" || t == "public.audiovisual-content" || t == "public.item" || t == "public.data" ||
            t == "public.content")
            return true;
    return false;
}

// Binary units: 2048 gives "2 KB", 1572864 gives "1.5 MB"; kilobytes show no decimal.
std::string sizeText(uint64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    if (bytes < 1024 * 1024) return fnd::format("%.0f KB", double(bytes) / 1024);
    if (bytes < 1024ull * 1024 * 1024) return fnd::format("%.1f MB", double(bytes) / (1024 * 1024));
    return fnd::format("%.1f GB", double(bytes) / (1024.0 * 1024 * 1024));
}

// Small drawn icons (templates, in the tint colour).
ImagePtr folderIcon() {
    // Drawn once on first use and cached; the alpha-only bitmap at scale 2 becomes a template, so
    // the cell's tint colours it.
    static ImagePtr& icon = *new ImagePtr([] {
        BitmapContext ctx({28, 22}, 2, Image::Format::Alpha);
        ctx.setFillColor(Color::black());
        Path p;
        p.moveTo({1, 4});
        p.lineTo({1, 2});
        p.lineTo({10, 2});
        p.lineTo({13, 5});
        p.lineTo({27, 5});
        p.lineTo({27, 21});
        p.lineTo({1, 21});
        p.close();
        ctx.fill(p);
        return ctx.makeImage()->withRenderingMode(Image::RenderingMode::AlwaysTemplate);
    }());
    return icon;
}

ImagePtr fileIcon() {
    static ImagePtr& icon = *new ImagePtr([] {
        BitmapContext ctx({20, 26}, 2, Image::Format::Alpha);
        ctx.setStrokeColor(Color::black());
        ctx.setLineWidth(1.5);
        Path p;
        p.moveTo({2, 1});
        p.lineTo({13, 1});
        p.lineTo({19, 7});
        p.lineTo({19, 25});
        p.lineTo({2, 25});
        p.close();
        ctx.stroke(p);
        ctx.strokeLine({13, 1}, {13, 7});
        ctx.strokeLine({13, 7}, {19, 7});
        return ctx.makeImage()->withRenderingMode(Image::RenderingMode::AlwaysTemplate);
    }());
    return icon;
}

// "name.ext" → "name 2.ext" and so on until nothing is in the way.
std::string freeName(const std::string& dir, const std::string& name) {
    // lstat does not follow links, so even a dangling link at that name counts as in the way.
    auto exists = [&](const std::string& n) {
        struct stat st;
        return ::lstat((dir + "/" + n).c_str(), &st) == 0;
    };
    if (!exists(name)) return name;
    size_t dot = name.rfind('.');
    // A leading dot is part of the name, not an extension: ".profile" becomes ".profile 2", while
    // "a.txt" becomes "a 2.txt".
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    for (int i = 2; i < 10000; ++i) {
        std::string candidate = stem + " " + std::to_string(i) + ext;
        if (!exists(candidate)) return candidate;
    }
    // Only reached once 2 through 9999 are all taken; the current time in seconds is then used as
    // the number.
    return stem + " " + fnd::format("%ld", long(::time(nullptr))) + ext;
}

// A trailing slash yields an empty name, so callers pass paths already trimmed of trailing
// slashes.
std::string lastComponent(const std::string& path) {
    if (path == "/") return "/";
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a" and "a" both give "/"; "/a/b" gives "/a".
std::string parentOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

// ---------------------------------------------------------------- making

DocumentPicker::DocumentPicker(Mode mode, std::vector<std::string> types, std::vector<std::string> exported)
    : mode_(mode), types_(std::move(types)), exported_(std::move(exported)) {
    // Only the folder to start in is chosen here; nothing is listed until loadView calls
    // showDirectory.
    setModalPresentationStyle(ModalPresentationStyle::FormSheet);
    directory_ = startingDirectory(mode_, types_);
}

std::shared_ptr<DocumentPicker> DocumentPicker::forOpening(std::vector<std::string> documentTypes, Mode mode) {
    // Coerces an export mode to Import, so the picker's mode always matches the kind of work it
    // was built for.
    if (mode != Mode::Import && mode != Mode::Open) mode = Mode::Import;
    return std::make_shared<DocumentPicker>(mode, std::move(documentTypes), std::vector<std::string>{});
}

std::shared_ptr<DocumentPicker> DocumentPicker::forExporting(std::vector<std::string> fileURLs, Mode mode) {
    if (mode != Mode::ExportToService && mode != Mode::MoveToService) mode = Mode::ExportToService;
    return std::make_shared<DocumentPicker>(mode, std::vector<std::string>{}, std::move(fileURLs));
}

// A remembered folder wins only while it still exists as a directory. Otherwise exports start in
// Music, then Documents; opens start in Music when audio is wanted and in Videos otherwise; the
// home folder is the last resort.
std::string DocumentPicker::startingDirectory(Mode mode, const std::vector<std::string>& types) {
    using K = UserDirectories::Kind;
    const std::string last = fnd::UserDefaults::standard().stringForKey(kLastFolderKey).value_or("");
    struct stat st;
    if (!last.empty() && ::stat(last.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return last;
    std::optional<std::string> dir;
    if (mode == Mode::ExportToService || mode == Mode::MoveToService) {
        dir = UserDirectories::directory(K::Music);
        if (!dir) dir = UserDirectories::directory(K::Documents);
    } else if (wantsAudio(types)) {
        dir = UserDirectories::directory(K::Music);
    } else {
        dir = UserDirectories::directory(K::Videos);
    }
    return dir ? *dir : UserDirectories::home();
}

std::string DocumentPicker::incomingDirectory() {
    return fnd::FileManager::defaultManager().temporaryDirectory() + "/DocumentPickerIncoming";
}

// The extension is compared in lower case, so "Song.MP3" matches public.audio; a name with no
// extension, or only a leading dot, matches the generic types alone.
bool DocumentPicker::matches(const std::string& path, const std::vector<std::string>& types) {
    std::string name = lastComponent(path);
    size_t dot = name.rfind('.');
    std::string ext = dot == std::string::npos || dot == 0 ? "" : lower(name.substr(dot + 1));
    for (auto& t : types) {
        if (t == "public.item" || t == "public.data" || t == "public.content") return true;
        bool audio = t == "public.audio" || t == "public.audiovisual-content";
        bool video = t == "public.movie" || t == "public.video" || t == "public.audiovisual-content" ||
                     t == "public.mpeg-4";
        if (audio && audioExtensions().count(ext)) return true;
        if (video && videoExtensions().count(ext)) return true;
    }
    return false;
}

// ---------------------------------------------------------------- listing

bool DocumentPicker::showDirectory(const std::string& path) {
    // Trailing slashes are trimmed so that lastComponent and parentOf see a clean path: "/music/"
    // becomes "/music", while "/" stays "/".
    std::string dir = path.empty() ? "/" : path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    directory_ = dir;
    // Cleared before the read, so a folder that cannot be opened shows only the error row and no
    // stale entries.
    entries_.clear();
    error_.reset();
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        int err = errno;
        error_ = fnd::fileError(err, "open folder", dir);
        fnd::logf(fnd::LogLevel::Error, "ui: the file chooser cannot read %s: %s", dir.c_str(), std::strerror(err));
    } else {
        while (dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            // Skips ".", ".." and every hidden name.
            if (name.empty() || name[0] == '.') continue;
            Entry entry;
            entry.name = name;
            entry.path = (dir == "/" ? "" : dir) + "/" + name;
            struct stat st;
            // stat follows links, so a link to a folder or file is listed as its target.
            if (::stat(entry.path.c_str(), &st) != 0) continue;  // a dangling link
            entry.isDirectory = S_ISDIR(st.st_mode);
            // Anything that is neither a folder nor a regular file (sockets, devices, pipes) is
            // left out.
            if (!entry.isDirectory && !S_ISREG(st.st_mode)) continue;
            entry.size = uint64_t(st.st_size);
            // When exporting, files are listed greyed out for context; when opening, files of
            // other types are dropped.
            if (!entry.isDirectory) {
                if (isExporting()) entry.selectable = false;
                else if (!matches(name, types_)) continue;
            }
            entries_.push_back(std::move(entry));
        }
        ::closedir(d);
        // Folders come first, then names in case-insensitive order; names that differ only in case
        // fall back to byte order, so the order is stable.
        std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            if (a.isDirectory != b.isDirectory) return a.isDirectory;
            std::string la = lower(a.name), lb = lower(b.name);
            return la != lb ? la < lb : a.name < b.name;
        });
    }
    refreshChrome();
    // table_ is null until loadView, so a call made before then only updates the state.
    if (table_) {
        table_->reloadData();
        table_->setContentOffset({0, 0});
    }
    return !error_;
}

std::optional<IndexPath> DocumentPicker::indexPathForName(const std::string& name) const {
    // The error row, when present, takes row 0 and pushes every entry down by one.
    int offset = error_ ? 1 : 0;
    for (size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].name == name) return IndexPath{0, int(i) + offset};
    return std::nullopt;
}

// ---------------------------------------------------------------- view

void DocumentPicker::loadView() {
    // Without a preferred size, the sheet uses the standard form-sheet size.
    Size size = preferredContentSize().isEmpty() ? kFormSheetSize : preferredContentSize();
    auto v = std::make_shared<View>(Rect{0, 0, size.width, size.height});
    v->setBackgroundColor(Color::white());
    double w = size.width;

    bar_ = std::make_shared<NavigationBar>(Rect{0, 0, w, NavigationBar::kHeight});
    bar_->setAutoresizingMask(FlexibleWidth);
    item_ = std::make_shared<NavigationItem>();
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // Each control callback holds the picker only weakly through this, so the controls do not keep
    // it alive and a callback after it is gone does nothing.
    auto self = [weak] { return std::static_pointer_cast<DocumentPicker>(weak.lock()); };
    item_->setLeftBarButtonItem(BarButtonItem::system(BarButtonItem::SystemItem::Cancel, [self](BarButtonItem&) {
        if (auto p = self()) p->cancel();
    }));
    // Only exporting gets a right-hand button; refreshChrome enables it only while the folder
    // could be read.
    if (isExporting()) {
        auto save = std::make_shared<BarButtonItem>(mode_ == Mode::MoveToService ? "Move" : "Save",
                                                    BarButtonItem::Style::Done, [self](BarButtonItem&) {
                                                        if (auto p = self()) p->saveHere();
                                                    });
        item_->setRightBarButtonItem(save);
    }
    bar_->setItems({item_});
    v->addSubview(bar_);

    places_ = std::make_shared<View>(Rect{0, NavigationBar::kHeight, w, kPlacesHeight});
    places_->setAutoresizingMask(FlexibleWidth);
    places_->setBackgroundColor(Color::white(0.97));
    double x = 8;
    up_ = std::make_shared<Button>(Button::Type::System);
    up_->setTitle("\u2039 Up");
    up_->setAccessibilityLabel("Up");
    up_->addTarget(TouchUpInside, [self](Control&) {
        if (auto p = self()) p->goUp();
    });
    Size us = up_->sizeThatFits({w, kPlacesHeight});
    up_->setFrame({x, 0, us.width + 8, kPlacesHeight});
    places_->addSubview(up_);
    x += us.width + 24;
    // Place buttons are laid left to right after Up; once one would run past the right margin of
    // 8, it and all the rest are left out.
    for (auto& [kind, path] : UserDirectories::existing()) {
        auto b = std::make_shared<Button>(Button::Type::System);
        b->setTitle(UserDirectories::displayName(kind));
        std::string target = path;
        b->addTarget(TouchUpInside, [self, target](Control&) {
            if (auto p = self()) p->showDirectory(target);
        });
        Size s = b->sizeThatFits({w, kPlacesHeight});
        if (x + s.width > w - 8) break;
        b->setFrame({x, 0, s.width + 8, kPlacesHeight});
        places_->addSubview(b);
        x += s.width + 16;
    }
    v->addSubview(places_);

    // The folder shown, which can be typed over: Return goes there.
    pathField_ = std::make_shared<TextField>(
        Rect{12, NavigationBar::kHeight + kPlacesHeight + 3, w - 24, kPathHeight - 6});
    pathField_->setFont(Font::system(13));
    pathField_->setBorderStyle(TextField::BorderStyle::RoundedRect);
    pathField_->setPlaceholder("Type a folder or file, then Return");
    pathField_->setAccessibilityLabel("Path");
    pathField_->setAutoresizingMask(FlexibleWidth);
    // Return ends editing first, so that refreshChrome may rewrite the field with the folder
    // actually reached.
    pathField_->addTarget(EditingDidEndOnExit, [self](Control&) {
        if (auto p = self()) {
            p->pathField_->endEditing();
            p->goToPath(p->pathField_->text());
        }
    });
    v->addSubview(pathField_);

    double top = NavigationBar::kHeight + kPlacesHeight + kPathHeight;
    table_ = std::make_shared<TableView>(Rect{0, top, w, size.height - top}, TableView::Style::Plain);
    table_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    v->addSubview(table_);
    setView(v);
    // The table holds the controller as its data source and delegate through its shared pointer,
    // which only exists once the controller is owned by one.
    auto me = std::static_pointer_cast<DocumentPicker>(sharedController());
    table_->setDataSource(me);
    table_->setTableDelegate(me);

    // Over the places, the path and the list while the desktop's chooser is open.
    cover_ = std::make_shared<View>(Rect{0, NavigationBar::kHeight, w, size.height - NavigationBar::kHeight});
    cover_->setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    cover_->setBackgroundColor(Color::white());
    auto line = std::make_shared<Label>(Rect{16, 80, w - 32, 44});
    line->setText(kDesktopChooserText);
    line->setTextAlignment(TextAlignment::Center);
    line->setTextColor(Color::gray());
    line->setNumberOfLines(0);
    line->setAutoresizingMask(FlexibleWidth);
    cover_->addSubview(line);
    browseHere_ = std::make_shared<Button>(Button::Type::System);
    browseHere_->setTitle(kBrowseHereTitle);
    browseHere_->addTarget(TouchUpInside, [self](Control&) {
        if (auto p = self()) p->browseHere();
    });
    Size bs = browseHere_->sizeThatFits({w, 44});
    browseHere_->setFrame({(w - bs.width - 16) / 2, 132, bs.width + 16, 44});
    browseHere_->setAutoresizingMask(FlexibleLeftMargin | FlexibleRightMargin);
    cover_->addSubview(browseHere_);
    // Hidden until askDesktopChooser shows it.
    cover_->setHidden(true);
    v->addSubview(cover_);
    // Lists the folder chosen in the constructor now that the table exists.
    showDirectory(directory_);
}

// ---------------------------------------------------------------- the desktop's chooser

namespace {

std::shared_ptr<DesktopFileChooser>& documentPickerDesktopChooser() {
    // A heap-allocated slot, never destroyed, shared by every picker; setDesktopChooser replaces
    // what all later pickers will use.
    static auto* chooser = new std::shared_ptr<DesktopFileChooser>();
    return *chooser;
}

}  // namespace

void DocumentPicker::setDesktopChooser(std::shared_ptr<DesktopFileChooser> chooser) {
    documentPickerDesktopChooser() = std::move(chooser);
}

std::shared_ptr<DesktopFileChooser> DocumentPicker::desktopChooser() { return documentPickerDesktopChooser(); }

void DocumentPicker::viewDidAppear(bool animated) {
    ViewController::viewDidAppear(animated);
    askDesktopChooser();
}

void DocumentPicker::askDesktopChooser() {
    auto chooser = desktopChooser();
    // The desktop chooser is asked at most once per picker, never for exports, never while
    // finishing, and only when one is set.
    if (isExporting() || desktopAsked_ || finishing_ || !chooser) return;
    desktopAsked_ = true;
    DesktopFileChooser::Request request;
    const bool audio = wantsAudio(types_);
    request.title = audio ? "Choose a Song or Video" : "Choose a Video";
    request.acceptLabel = mode_ == Mode::Import ? "Import" : "Open";
    request.documentTypes = types_;
    request.folder = directory_;
    if (DisplayHost* host = Application::shared().displayHost()) request.parentWindow = host->nativeWindowHandle();
    showCover(true);
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // The chooser may answer before open returns; its id is then already spent, and storing it
    // would leave closeDesktopChooser closing a request that is finished.
    auto answered = std::make_shared<bool>(false);
    const uint64_t id = chooser->open(request, [weak, answered](DesktopFileChooser::Outcome outcome,
                                                                const std::vector<std::string>& urls) {
        *answered = true;
        if (auto p = std::static_pointer_cast<DocumentPicker>(weak.lock())) p->desktopChooserDone(outcome, urls);
    });
    if (!*answered) desktopChoice_ = id;
}

void DocumentPicker::desktopChooserDone(DesktopFileChooser::Outcome outcome, const std::vector<std::string>& urls) {
    desktopChoice_ = 0;
    using Outcome = DesktopFileChooser::Outcome;
    // Cancelling the desktop chooser cancels the whole picker; any other outcome except a pick
    // uncovers the in-app list and leaves the user there.
    if (outcome == Outcome::Cancelled) return cancel();
    showCover(false);
    if (outcome != Outcome::Picked || urls.empty()) return;
    // Only the first URL is used. goToPath then either lists it, when it is a folder, or picks it,
    // when it is a matching file.
    auto url = fnd::URL::parse(urls.front());
    if (!url || url->scheme() != "file") {
        return showFailure("Larkspan can\u2019t open this file",
                           fnd::Error("ui.DocumentPicker", 1, "\u201c" + urls.front() + "\u201d is not a file here."));
    }
    goToPath(url->path());
}

void DocumentPicker::browseHere() {
    closeDesktopChooser();
    showCover(false);
}

void DocumentPicker::closeDesktopChooser() {
    // Zero means no request is open, so this is harmless to call from every exit.
    if (!desktopChoice_) return;
    const uint64_t id = desktopChoice_;
    desktopChoice_ = 0;
    if (auto chooser = desktopChooser()) chooser->close(id);
}

void DocumentPicker::showCover(bool shown) {
    if (cover_) cover_->setHidden(!shown);
}

void DocumentPicker::refreshChrome() {
    // item_ is null until loadView, and the other controls are made along with it.
    if (!item_) return;
    item_->setTitle(lastComponent(directory_));
    // The field is left alone while the user is typing in it.
    if (!pathField_->isEditing()) pathField_->setText(directory_);
    up_->setEnabled(directory_ != "/");
    // Saving into a folder that could not be read is blocked at the button as well as in saveHere.
    if (!item_->rightBarButtonItems().empty()) item_->rightBarButtonItems()[0]->setEnabled(!error_);
}

int DocumentPicker::numberOfRows(TableView&, int) { return int(entries_.size()) + (error_ ? 1 : 0); }

std::shared_ptr<TableViewCell> DocumentPicker::cellForRow(TableView& table, IndexPath ip) {
    if (error_ && ip.row == 0) {
        auto cell = std::make_shared<TableViewCell>(TableViewCell::Style::Subtitle);
        int code = int(error_->code());
        // Code is compared with errno values, so this relies on fileError keeping the errno as its
        // code.
        if (code == ENOENT) {
            // A folder the user never made (no Videos folder, say) is no fault: an empty
            // place with a way on.
            cell->textLabel().setText("There is no \u201c" + lastComponent(directory_) + "\u201d folder");
            cell->textLabel().setTextColor(Color::gray());
            cell->detailTextLabel()->setText(kMissingFolderHint);
        } else {
            cell->textLabel().setText("Can\u2019t open \u201c" + lastComponent(directory_) + "\u201d");
            cell->textLabel().setTextColor(Color::rgb255(255, 59, 48));
            // A positive code reads as the system's errno text; any other code falls back to the
            // error's own description.
            cell->detailTextLabel()->setText(code > 0 ? std::strerror(code) : error_->localizedDescription());
        }
        cell->setSelectionStyle(TableViewCell::SelectionStyle::None);
        return cell;
    }
    size_t i = size_t(ip.row - (error_ ? 1 : 0));
    if (i >= entries_.size()) return nullptr;
    const Entry& e = entries_[i];
    // Entry cells share the "entry" identifier and are reused; the error cell is built fresh each
    // time.
    auto cell = table.dequeueReusableCell("entry");
    if (!cell) cell = std::make_shared<TableViewCell>(TableViewCell::Style::Subtitle, "entry");
    cell->textLabel().setText(e.name);
    cell->textLabel().setTextColor(e.selectable ? Color::black() : Color::gray());
    cell->detailTextLabel()->setText(e.isDirectory ? "" : sizeText(e.size));
    cell->imageView().setImage(e.isDirectory ? folderIcon() : fileIcon());
    cell->setAccessoryType(e.isDirectory ? TableViewCell::AccessoryType::DisclosureIndicator
                                         : TableViewCell::AccessoryType::None);
    cell->setSelectionStyle(e.selectable ? TableViewCell::SelectionStyle::Default : TableViewCell::SelectionStyle::None);
    return cell;
}

std::optional<IndexPath> DocumentPicker::willSelectRow(TableView&, IndexPath ip) {
    // Returning nullopt refuses the selection: the error row and greyed-out files in an export
    // cannot be chosen.
    if (error_ && ip.row == 0) return std::nullopt;
    size_t i = size_t(ip.row - (error_ ? 1 : 0));
    if (i >= entries_.size() || !entries_[i].selectable) return std::nullopt;
    return ip;
}

void DocumentPicker::didSelectRow(TableView& table, IndexPath ip) {
    table.deselectRow(ip, true);
    size_t i = size_t(ip.row - (error_ ? 1 : 0));
    if (i >= entries_.size()) return;
    // Copied, not referenced, because showDirectory clears entries_ before it is done with the
    // path.
    Entry e = entries_[i];
    if (e.isDirectory)
        showDirectory(e.path);
    else
        pickFile(e.path);
}

// ---------------------------------------------------------------- acting

void DocumentPicker::goUp() {
    if (directory_ != "/") showDirectory(parentOf(directory_));
}

bool DocumentPicker::goToPath(const std::string& typed) {
    std::string path = typed;
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.back()))) path.pop_back();
    while (!path.empty() && std::isspace(static_cast<unsigned char>(path.front()))) path.erase(0, 1);
    if (path.empty()) return false;
    if (path == "~" || path.rfind("~/", 0) == 0) path = UserDirectories::home() + path.substr(1);
    if (path.front() != '/') path = (directory_ == "/" ? "" : directory_) + "/" + path;
    struct stat st;
    // On failure, refreshChrome puts the shown folder back into the field that was just typed
    // over.
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        refreshChrome();
        showFailure("No such folder or file", fnd::fileError(err, "open", path));
        return false;
    }
    if (S_ISDIR(st.st_mode)) return showDirectory(path);
    // A file is picked only when opening and only when its type matches; anything else is refused
    // with an alert.
    if (!isExporting() && S_ISREG(st.st_mode) && matches(path, types_)) {
        pickFile(path);
        return true;
    }
    refreshChrome();
    showFailure(isExporting() ? "Choose a folder to save in" : "Larkspan can\u2019t open this file",
                fnd::Error("ui.DocumentPicker", 1, "\u201c" + lastComponent(path) + "\u201d is not " +
                                                       (isExporting() ? "a folder." : "a song or video.")));
    return false;
}

void DocumentPicker::pickFile(const std::string& path) {
    if (isExporting() || finishing_) return;
    // The file's folder is remembered for the next picker's starting folder, even if the import
    // below fails.
    fnd::UserDefaults::standard().setString(kLastFolderKey, parentOf(path));
    // Open returns the file where it is; Import goes on to copy it into a private folder and
    // returns the copy.
    if (mode_ == Mode::Open) return finish({fnd::URL::fileURL(path).absoluteString()});
    auto& fm = fnd::FileManager::defaultManager();
    const std::string dir = incomingDirectory();
    if (auto made = fm.createDirectory(dir); !made) return showFailure("Could not import the file", made.error());
    const std::string dest = dir + "/" + lastComponent(path);
    (void)fm.removeItem(dest);
    if (auto copied = fm.copyItem(path, dest); !copied) return showFailure("Could not import the file", copied.error());
    finish({fnd::URL::fileURL(dest).absoluteString()});
}

void DocumentPicker::saveHere() {
    if (!isExporting() || finishing_) return;
    if (error_) return showFailure("Can\u2019t save here", *error_);
    auto& fm = fnd::FileManager::defaultManager();
    std::vector<std::string> placed;
    for (const std::string& u : exported_) {
        auto url = fnd::URL::parse(u);
        // A file URL gives its path; anything else is taken as a path as it stands.
        std::string source = url && url->scheme() == "file" ? url->path() : u;
        // Each file takes a free name in the target folder, so nothing there is overwritten; two
        // files named "a.txt" land as "a.txt" and "a 2.txt".
        std::string dest = directory_ + "/" + freeName(directory_, lastComponent(source));
        fnd::Status done = mode_ == Mode::MoveToService ? fm.moveItem(source, dest) : fm.copyItem(source, dest);
        // It stops at the first failure, and nothing is sent to the delegate.
        if (!done) {
            // Whatever was placed before the failure stays, and is listed.
            showDirectory(directory_);
            return showFailure(mode_ == Mode::MoveToService ? "Could not move the file" : "Could not save the file",
                               done.error());
        }
        placed.push_back(fnd::URL::fileURL(dest).absoluteString());
    }
    fnd::UserDefaults::standard().setString(kLastFolderKey, directory_);
    finish(std::move(placed));
}

void DocumentPicker::cancel() {
    // finishing_ stops a second cancel, a pick or a save while the sheet is closing.
    if (finishing_) return;
    closeDesktopChooser();
    finishing_ = true;
    auto self = std::static_pointer_cast<DocumentPicker>(sharedController());
    // Holds the picker strongly until the delegate is told, and clears finishing_ first so the
    // delegate may present it again.
    auto tell = [self] {
        self->finishing_ = false;
        if (auto d = self->delegate()) d->documentPickerWasCancelled(*self);
    };
    // A picker that was not presented has nothing to dismiss, so the delegate is told at once.
    if (presentingViewController())
        dismissViewController(true, tell);
    else
        tell();
}

// The URLs are captured by value, so they reach the delegate after the dismissal completes.
void DocumentPicker::finish(std::vector<std::string> urls) {
    closeDesktopChooser();
    finishing_ = true;
    auto self = std::static_pointer_cast<DocumentPicker>(sharedController());
    auto tell = [self, urls] {
        self->finishing_ = false;
        if (auto d = self->delegate()) d->documentPickerDidPick(*self, urls);
    };
    if (presentingViewController())
        dismissViewController(true, tell);
    else
        tell();
}

void DocumentPicker::showFailure(const std::string& title, const fnd::Error& error) {
    fnd::logf(fnd::LogLevel::Error, "ui: %s: %s", title.c_str(), error.localizedDescription().c_str());
    auto alert = std::make_shared<AlertController>(title, error.localizedDescription());
    alert->addAction("OK", AlertAction::Style::Cancel);
    // The alert is presented only when the view is in a window; otherwise the failure is logged
    // and nothing else happens.
    if (isViewLoaded() && viewIfLoaded()->window()) presentViewController(alert, true);
}

}  // namespace ui
