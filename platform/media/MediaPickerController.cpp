/*
 * Lists the library's songs grouped by album, filters them, and reports one pick or a cancel to a
 * delegate. reloadItems copies the library's albums into all_, and applyFilter rebuilds shown_
 * from them using the media type mask, the protected and cloud flags and the folded search text,
 * then reloads the table if it exists. loadView builds the bar, search field and table, makes the
 * controller the table's data source and delegate, and subscribes to library changes before the
 * first load. The table callbacks read only shown_ and show one placeholder row when it is empty.
 * Taps and Cancel go through finish, which gives a single answer per showing.
 */
#include "platform/media/MediaPickerController.h"

#include <cmath>
#include <cstdio>

#include "platform/foundation/Utf8.h"
#include "platform/media/MediaLibrary.h"
#include "platform/ui/BarButtonItem.h"
#include "platform/ui/Label.h"
#include "platform/ui/NavigationBar.h"
#include "platform/ui/NavigationItem.h"
#include "platform/ui/TextField.h"

namespace media {

namespace {

constexpr double kSearchBarHeight = 44;
constexpr const char* kSongCell = "song";
constexpr const char* kEmptyCell = "empty";

// Lower case for searching: ASCII, Latin-1 and Latin Extended-A, which covers the names
// in most music folders; other letters compare as they are.
char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // Latin Extended-A pairs capital and small letters side by side; the capital is on an
    // even code point, except in the two runs where it is on an odd one.
    bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Example: 0x100 is even in an even run, so it becomes 0x101; 0x139 is odd in an odd run, so
    // it becomes 0x13A. Small letters fail the parity test and pass through unchanged.
    bool evenCapitals = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
    if ((evenCapitals && c % 2 == 0) || (oddCapitals && c % 2 == 1)) return c + 1;
    return c;
}

std::string folded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = pos;
        std::optional<char32_t> c = fnd::utf8::decode(text, pos);
        // Resetting pos to start + 1 copies one invalid byte as it is and moves on, so bad input
        // still ends the loop and is compared byte for byte.
        if (!c) {  // not UTF-8: keep the byte
            out += text[start];
            pos = start + 1;
            continue;
        }
        fnd::utf8::append(out, fold(*c));
    }
    return out;
}

// Strips only spaces and tabs. All-blank input returns an empty string. Example: "  sketch " gives
// b = 2 and last = 7, so substr(2, 6) is "sketch".
std::string mediaPickerTrimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::string durationText(double seconds) {
    // The negated test also sends NaN to the empty result, along with zero and negative values, so
    // the row then shows the artist alone.
    if (!(seconds > 0)) return {};
    // Rounds before splitting. Example: 3725 gives "1:02:05", and 59.6 rounds to 60, giving
    // "1:00".
    long total = long(std::lround(seconds));
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

}  // namespace

MediaPickerController::MediaPickerController(std::shared_ptr<MediaLibrary> library)
    : library_(library ? std::move(library) : MediaLibrary::defaultLibrary()) {
    setTitle(kTitle);
    setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
}

MediaPickerController::~MediaPickerController() {
    // Drops the library subscription made in loadView; its callback holds only a weak reference,
    // so a late notification would otherwise find nothing.
    fnd::NotificationCenter::defaultCenter().removeObserver(libraryChanged_);
}

void MediaPickerController::setMediaTypes(MediaItemType types) {
    mediaTypes_ = types;
    // Each setter refilters at once, so shown_ and the table always reflect the current settings.
    applyFilter();
}

void MediaPickerController::setShowsItemsWithProtectedAssets(bool on) {
    showsProtected_ = on;
    applyFilter();
}

void MediaPickerController::setShowsCloudItems(bool on) {
    showsCloud_ = on;
    applyFilter();
}

void MediaPickerController::setSearchText(std::string text) {
    // The field exists only after loadView; until then the text waits in search_, and loadView
    // copies it in. The comparison skips rewriting the field when the text came from the field
    // itself.
    if (search_field_ && search_field_->text() != text) search_field_->setText(text);
    search_ = std::move(text);
    applyFilter();
}

bool MediaPickerController::matches(const MediaItem& item, const std::string& text) {
    // The needle is trimmed and folded once per call. Each of the four fields is folded and
    // searched as a substring. Example: "öLAND" folds to "öland", which is found in the folded
    // artist "Öland".
    std::string needle = folded(mediaPickerTrimmed(text));
    if (needle.empty()) return true;
    for (const std::string* field : {&item.title, &item.albumTitle, &item.artist, &item.albumArtist})
        if (folded(*field).find(needle) != std::string::npos) return true;
    return false;
}

void MediaPickerController::reloadItems() {
    // Without a library the list becomes empty, and the placeholder row shows.
    all_ = library_ ? library_->albums() : std::vector<MediaAlbum>{};
    applyFilter();
}

void MediaPickerController::applyFilter() {
    shown_.clear();
    for (const MediaAlbum& album : all_) {
        // Each album is copied with its items cleared, then refilled with the survivors in their
        // original order. Albums left with no songs are dropped, so section numbers always count
        // only non-empty albums.
        MediaAlbum kept = album;
        kept.items.clear();
        for (const MediaItemPtr& item : album.items) {
            // mediaType and mediaTypes_ are bit masks; an item passes when they share any bit.
            if (!(item->mediaType & mediaTypes_)) continue;
            if (item->hasProtectedAsset() && !showsProtected_) continue;
            if (item->isCloudItem() && !showsCloud_) continue;
            if (matches(*item, search_)) kept.items.push_back(item);
        }
        if (!kept.items.empty()) shown_.push_back(std::move(kept));
    }
    // Before loadView there is no table, and shown_ is still updated for shownAlbums().
    if (table_) table_->reloadData();
}

std::optional<ui::IndexPath> MediaPickerController::indexPathForItem(uint64_t persistentID) const {
    // A linear scan of shown_ that returns the first match, so the result is only valid until the
    // next applyFilter.
    for (size_t s = 0; s < shown_.size(); ++s)
        for (size_t r = 0; r < shown_[s].items.size(); ++r)
            if (shown_[s].items[r]->persistentID == persistentID) return ui::IndexPath{int(s), int(r)};
    return std::nullopt;
}

void MediaPickerController::loadView() {
    // An empty preferredContentSize falls back to the form sheet size.
    ui::Size size = preferredContentSize().isEmpty() ? kFormSheetSize : preferredContentSize();
    auto v = std::make_shared<ui::View>(ui::Rect{0, 0, size.width, size.height});
    v->setBackgroundColor(ui::Color::white());
    const double w = size.width;
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // Control callbacks capture only a weak pointer and look the controller up on each call. The
    // controller owns the controls, so a strong capture would keep it alive forever, and a
    // callback after destruction does nothing.
    auto self = [weak] { return std::static_pointer_cast<MediaPickerController>(weak.lock()); };

    bar_ = std::make_shared<ui::NavigationBar>(ui::Rect{0, 0, w, ui::NavigationBar::kHeight});
    bar_->setAutoresizingMask(ui::FlexibleWidth);
    item_ = std::make_shared<ui::NavigationItem>();
    item_->setTitle(kTitle);
    item_->setLeftBarButtonItem(
        ui::BarButtonItem::system(ui::BarButtonItem::SystemItem::Cancel, [self](ui::BarButtonItem&) {
            if (auto p = self()) p->cancel();
        }));
    bar_->setItems({item_});
    v->addSubview(bar_);

    // Centres the field vertically in the search strip below the bar.
    const double fieldTop = ui::NavigationBar::kHeight + (kSearchBarHeight - ui::TextField::kHeight) / 2;
    search_field_ = std::make_shared<ui::TextField>(ui::Rect{8, fieldTop, w - 16, ui::TextField::kHeight});
    search_field_->setAutoresizingMask(ui::FlexibleWidth);
    search_field_->setBorderStyle(ui::TextField::BorderStyle::RoundedRect);
    search_field_->setPlaceholder(kSearchPlaceholder);
    search_field_->setAccessibilityLabel(kSearchPlaceholder);
    search_field_->setText(search_);
    search_field_->addTarget(ui::EditingChanged, [self](ui::Control& sender) {
        auto p = self();
        if (!p) return;
        p->search_ = static_cast<ui::TextField&>(sender).text();
        p->applyFilter();
    });
    v->addSubview(search_field_);

    const double top = ui::NavigationBar::kHeight + kSearchBarHeight;
    table_ =
        std::make_shared<ui::TableView>(ui::Rect{0, top, w, size.height - top}, ui::TableView::Style::Plain);
    table_->setAutoresizingMask(ui::FlexibleWidth | ui::FlexibleHeight);
    table_->setRowHeight(52);
    v->addSubview(table_);
    setView(v);
    // The table is given shared pointers to this controller for both roles.
    auto me = std::static_pointer_cast<MediaPickerController>(sharedController());
    table_->setDataSource(me);
    table_->setTableDelegate(me);

    // Only notifications sent by this library are observed; each one reloads the items while
    // keeping search_.
    libraryChanged_ = fnd::NotificationCenter::defaultCenter().addObserver(
        kMediaLibraryDidChangeNotification, library_.get(), [self](const fnd::Notification&) {
            if (auto p = self()) p->reloadItems();
        });
    reloadItems();
}

int MediaPickerController::numberOfSections(ui::TableView&) {
    // At least one section is reported, so the placeholder row has somewhere to go.
    return shown_.empty() ? 1 : int(shown_.size());
}

int MediaPickerController::numberOfRows(ui::TableView&, int section) {
    if (shown_.empty()) return 1;  // the "No Songs" row
    // A section past the end has no rows rather than reading outside shown_.
    return section < int(shown_.size()) ? int(shown_[size_t(section)].items.size()) : 0;
}

std::optional<std::string> MediaPickerController::titleForHeader(ui::TableView&, int section) {
    if (shown_.empty() || section >= int(shown_.size())) return std::nullopt;
    const MediaAlbum& album = shown_[size_t(section)];
    std::string title = album.title.empty() ? "Unknown Album" : album.title;
    // Example: album "Blue" by "Band" gives "Blue — Band"; with an empty title and no artist it
    // gives "Unknown Album".
    if (!album.artist.empty()) title += " \u2014 " + album.artist;
    return title;
}

std::shared_ptr<ui::TableViewCell> MediaPickerController::cellForRow(ui::TableView& table, ui::IndexPath ip) {
    if (shown_.empty()) {
        // The placeholder uses its own reuse identifier, so its grey centred styling never reaches
        // song cells, which do not reset colour or alignment.
        auto cell = table.dequeueReusableCell(kEmptyCell);
        if (!cell) cell = std::make_shared<ui::TableViewCell>(ui::TableViewCell::Style::Default, kEmptyCell);
        cell->textLabel().setText(kEmptyText);
        cell->textLabel().setTextColor(ui::Color::gray());
        cell->textLabel().setTextAlignment(ui::TextAlignment::Center);
        return cell;
    }
    const MediaItem& item = *shown_[size_t(ip.section)].items[size_t(ip.row)];
    auto cell = table.dequeueReusableCell(kSongCell);
    if (!cell) cell = std::make_shared<ui::TableViewCell>(ui::TableViewCell::Style::Subtitle, kSongCell);
    cell->textLabel().setText(item.title);
    std::string detail = item.artist;
    std::string length = durationText(item.playbackDuration);
    // Example: artist "Band" with length "3:05" gives "Band · 3:05". With no artist it gives
    // "3:05", and with no length it gives "Band".
    if (!length.empty()) detail += detail.empty() ? length : " \u00b7 " + length;
    // The detail label may be absent, so it is checked before use.
    if (cell->detailTextLabel()) cell->detailTextLabel()->setText(detail);
    cell->setAccessibilityLabel(item.artist.empty() ? item.title : item.title + ", " + item.artist);
    return cell;
}

std::optional<ui::IndexPath> MediaPickerController::willSelectRow(ui::TableView&, ui::IndexPath ip) {
    // The placeholder row, and any row tapped while an answer is under way, cannot be selected.
    if (shown_.empty() || finishing_) return std::nullopt;
    return ip;
}

void MediaPickerController::didSelectRow(ui::TableView&, ui::IndexPath ip) {
    // Both indexes are checked against shown_ before use, so a stale index path is ignored.
    if (ip.section < 0 || size_t(ip.section) >= shown_.size()) return;
    const MediaAlbum& album = shown_[size_t(ip.section)];
    if (ip.row < 0 || size_t(ip.row) >= album.items.size()) return;
    pick(album.items[size_t(ip.row)]);
}

void MediaPickerController::pick(const MediaItemPtr& item) {
    if (!item) return;
    // The item is copied into the closure, so it stays alive through the dismissal animation even
    // if shown_ changes.
    std::vector<MediaItemPtr> items{item};
    finish([items](MediaPickerDelegate& d, MediaPickerController& p) { d.didPickMediaItems(p, items); });
}

void MediaPickerController::cancel() {
    finish([](MediaPickerDelegate& d, MediaPickerController& p) { d.didCancel(p); });
}

void MediaPickerController::finish(std::function<void(MediaPickerDelegate&, MediaPickerController&)> tell) {
    // Further picks or cancels are ignored until this answer has been delivered.
    if (finishing_) return;  // one answer per showing
    finishing_ = true;
    auto self = std::static_pointer_cast<MediaPickerController>(sharedController());
    // done holds a strong pointer, so the controller survives being dismissed. It clears
    // finishing_ before telling the delegate, so the picker can answer again if it is shown again.
    // If the delegate is gone, nothing is told.
    auto done = [self, tell] {
        self->finishing_ = false;
        if (auto d = self->delegate()) tell(*d, *self);
    };
    // When presented, the delegate hears the answer only after the animated dismissal completes;
    // otherwise it hears it at once.
    if (presentingViewController())
        dismissViewController(true, done);
    else
        done();
}

}  // namespace media
