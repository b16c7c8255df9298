#pragma once
// media::MediaPickerController — the music library's song chooser: a bar with Cancel, a
// search field, and the library's songs grouped by album (albums by title, songs in
// album order: disc, track, title), each row the song's title with its artist and length.
//
// One song is picked: a tap on its row closes the picker (when it was presented) and then
// the delegate hears didPickMediaItems with that one item; Cancel closes it and the
// delegate hears didCancel. Typing in the search field keeps the songs whose title,
// album, artist or album artist contains the text (case does not matter); an album
// without such songs is left out. The list follows the library: after a scan that
// changed it, the list is read again (the search stays).
//
// Only items of the media types asked for are listed (by default every kind of audio, so
// no music videos); items with protected assets or in the cloud only when asked for (on
// the desktop there are none). Main thread only.

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/NotificationCenter.h"
#include "platform/media/MediaItem.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

namespace ui {
class NavigationBar;
class NavigationItem;
class TextField;
}  // namespace ui

namespace media {

class MediaLibrary;
class MediaPickerController;

class MediaPickerDelegate {
  public:
    virtual ~MediaPickerDelegate() = default;
    virtual void didPickMediaItems(MediaPickerController&, const std::vector<MediaItemPtr>& /*items*/) {}
    virtual void didCancel(MediaPickerController&) {}
};

class MediaPickerController : public ui::ViewController,
                              public ui::TableViewDataSource,
                              public ui::TableViewDelegate {
  public:
    static constexpr const char* kTitle = "Music Library";
    static constexpr const char* kSearchPlaceholder = "Search";
    static constexpr const char* kEmptyText = "No Songs";

    // Without a library the default one (MediaLibrary::defaultLibrary()).
    explicit MediaPickerController(std::shared_ptr<MediaLibrary> library = nullptr);
    ~MediaPickerController() override;

    std::shared_ptr<MediaPickerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<MediaPickerDelegate> d) { delegate_ = std::move(d); }
    const std::shared_ptr<MediaLibrary>& library() const { return library_; }

    MediaItemType mediaTypes() const { return mediaTypes_; }
    void setMediaTypes(MediaItemType types);
    bool showsItemsWithProtectedAssets() const { return showsProtected_; }
    void setShowsItemsWithProtectedAssets(bool on);
    bool showsCloudItems() const { return showsCloud_; }
    void setShowsCloudItems(bool on);

    // The search text (what the field holds); setting it filters as typing would.
    const std::string& searchText() const { return search_; }
    void setSearchText(std::string text);

    // What the list shows: albums in order, each with its matching songs.
    const std::vector<MediaAlbum>& shownAlbums() const { return shown_; }
    // The row of a song in the list (nullopt when not shown).
    std::optional<ui::IndexPath> indexPathForItem(uint64_t persistentID) const;
    // Reads the library again (the picker does so by itself when it changes).
    void reloadItems();

    // What the controls do.
    void pick(const MediaItemPtr& item);
    void cancel();

    ui::TableView* tableView() const { return table_.get(); }
    ui::TextField* searchField() const { return search_field_.get(); }
    ui::NavigationBar* bar() const { return bar_.get(); }

    void loadView() override;

    // TableViewDataSource / TableViewDelegate
    int numberOfSections(ui::TableView&) override;
    int numberOfRows(ui::TableView&, int section) override;
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView&, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeader(ui::TableView&, int section) override;
    std::optional<ui::IndexPath> willSelectRow(ui::TableView&, ui::IndexPath indexPath) override;
    void didSelectRow(ui::TableView&, ui::IndexPath indexPath) override;

    // Whether an item matches a search text (blank text matches every item).
    static bool matches(const MediaItem& item, const std::string& text);

  private:
    void applyFilter();
    void finish(std::function<void(MediaPickerDelegate&, MediaPickerController&)> tell);

    std::shared_ptr<MediaLibrary> library_;
    std::weak_ptr<MediaPickerDelegate> delegate_;
    MediaItemType mediaTypes_ = MediaTypeAnyAudio;
    bool showsProtected_ = false;
    bool showsCloud_ = false;
    std::string search_;
    std::vector<MediaAlbum> all_;
    std::vector<MediaAlbum> shown_;
    bool finishing_ = false;
    fnd::NotificationCenter::Token libraryChanged_;

    std::shared_ptr<ui::NavigationBar> bar_;
    std::shared_ptr<ui::NavigationItem> item_;
    std::shared_ptr<ui::TextField> search_field_;
    std::shared_ptr<ui::TableView> table_;
};

}  // namespace media
