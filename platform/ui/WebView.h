#pragma once
// ui::WebView — shows the app's own HTML pages (help) in the app: headings, paragraphs,
// lists, emphasis, code, images and links (see HTMLDocument for what is read), laid out to
// the view's width and scrolled like any scroll view.
//
// Loading: loadFile() / loadURL() with a file URL read the page (at most kMaxBytes) and
// its pictures relative to its folder; loadHTMLString() takes a page from memory. A page
// that cannot be read leaves the view empty, logs why and tells the delegate
// didFailLoad with the error; nothing else happens.
//
// Links: a tap on a link asks the delegate (shouldStartLoad); then "#name" scrolls to that
// anchor, another .html file opens in place (goBack() returns), and web, mail and other
// file links go to the desktop through URLLauncher (xdg-open). A link the desktop cannot
// open is logged. Main thread only.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/ui/HTMLDocument.h"
#include "platform/ui/ScrollView.h"

namespace ui {

class WebView;

class WebViewDelegate {
public:
    enum class NavigationType { LinkClicked, Other };
    virtual ~WebViewDelegate() = default;
    virtual bool shouldStartLoad(WebView&, const std::string& /*url*/, NavigationType) { return true; }
    virtual void didFinishLoad(WebView&) {}
    virtual void didFailLoad(WebView&, const fnd::Error&) {}
};

class WebView : public ScrollView {
public:
    static constexpr uint64_t kMaxBytes = 8ull << 20;
    static constexpr double kMargin = 20;

    explicit WebView(const Rect& frame);
    ~WebView() override;

    std::shared_ptr<WebViewDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<WebViewDelegate> d) { delegate_ = std::move(d); }

    void loadFile(const std::string& path);
    // file URLs (a "#name" fragment scrolls there); anything else goes to the desktop.
    void loadURL(const std::string& url);
    // `baseDirectory` resolves pictures and relative links ("" for none).
    void loadHTMLString(const std::string& html, const std::string& baseDirectory = {});

    const std::string& title() const { return doc_.title; }
    // The file URL of the page shown ("" for a page from memory or none).
    const std::string& currentURL() const { return url_; }
    const HTMLDocument& document() const { return doc_; }
    bool isEmpty() const { return doc_.blocks.empty(); }

    bool canGoBack() const { return !history_.empty(); }
    void goBack();

    // The link under a point in content coordinates.
    std::optional<std::string> linkAt(Point p);
    // What a tap on a link does.
    void activateLink(const std::string& href);
    bool scrollToAnchor(const std::string& name, bool animated = false);
    // Where block `i` was laid out, in content coordinates.
    Rect rectForBlock(size_t i);

    void layoutSubviews() override;

private:
    class Page;
    void show(HTMLDocument doc, std::string url, std::string baseDir);
    void fail(const fnd::Error& error);
    std::string resolve(const std::string& href) const;

    std::weak_ptr<WebViewDelegate> delegate_;
    HTMLDocument doc_;
    std::string url_, baseDir_;
    std::vector<std::string> history_;
    std::shared_ptr<Page> page_;
    double laidOutWidth_ = -1;
};

}  // namespace ui
