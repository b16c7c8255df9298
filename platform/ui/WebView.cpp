/*
 * Lays out a parsed HTMLDocument as a stack of Pango text layouts, pictures and rules inside a
 * Page subview, and lets WebView scroll that page and follow its links. WebView::show stores the
 * document, URL and base folder, hands the Page a pointer to its own doc_ (the Page loads the
 * pictures once per document) and resets laidOutWidth_ so layoutSubviews lays the Page out again
 * at the current width. The Page's height becomes the content size. A tap reaches activateLink
 * through linkAt, which finds the block frame under the point and then the byte index inside that
 * block's layout and its spans. File links to .html/.htm pages load in place and push the previous
 * URL onto history_; other links go to URLLauncher.
 */
#include "platform/ui/WebView.h"
#include "platform/ui/TextLayout.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/PercentEncoding.h"
#include "platform/foundation/URL.h"
#include "platform/ui/GraphicsContext.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/URLLauncher.h"

namespace ui {

namespace {

// Colours for body text, link spans, the grey box behind preformatted text and missing pictures,
// and horizontal rules.
const Color kText = Color::rgb255(40, 44, 51);
const Color kLink = Color::systemBlue();
const Color kCodeBackground = Color::white(0.95);
const Color kRuleColor = Color::white(0.8);
// Indent for each level of list nesting, in points: a level-2 item starts 48 past the margin.
constexpr double kListIndent = 24;

// The toolkit's own context for this thread: the same font options as its text.
PangoContext* webPangoContext() { return threadPangoContext(); }

}  // namespace

// Outside the anonymous namespace: the page's laid-out blocks (a member class of
// WebView, so of external linkage) hold these layouts.
struct WebViewLayoutDeleter {
    // Drops the layout's GObject reference; a null pointer is skipped.
    void operator()(PangoLayout* l) const {
        if (l) g_object_unref(l);
    }
};

namespace {

using LayoutPtr = std::unique_ptr<PangoLayout, WebViewLayoutDeleter>;

// Builds a layout in the thread's Pango context from the font's family, absolute size, weight
// (passed by its integer value) and slant. Pango measures in PANGO_SCALE units, so a 15-point font
// is set as 15 * PANGO_SCALE. A width of zero or less leaves the layout unwrapped, with one line
// per newline, which list markers use. Otherwise lines wrap at words and fall back to characters;
// charWrap, used for preformatted text, breaks at any character.
LayoutPtr makeLayout(const std::string& text, const Font& font, double width, bool charWrap = false) {
    LayoutPtr l(pango_layout_new(webPangoContext()));
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, font.family.c_str());
    pango_font_description_set_absolute_size(d, font.size * PANGO_SCALE);
    pango_font_description_set_weight(d, static_cast<PangoWeight>(static_cast<int>(font.weight)));
    pango_font_description_set_style(d, font.italic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
    pango_layout_set_font_description(l.get(), d);
    pango_font_description_free(d);
    pango_layout_set_text(l.get(), text.c_str(), int(text.size()));
    if (width > 0) {
        pango_layout_set_width(l.get(), int(width * PANGO_SCALE));
        pango_layout_set_wrap(l.get(), charWrap ? PANGO_WRAP_CHAR : PANGO_WRAP_WORD_CHAR);
    }
    return l;
}

// Converts the layout's logical extent from Pango units back to points.
Size layoutSize(PangoLayout* l) {
    int w = 0, h = 0;
    pango_layout_get_size(l, &w, &h);
    return {w / double(PANGO_SCALE), h / double(PANGO_SCALE)};
}

// Maps a 0–1 colour component to Pango's 16-bit range after clamping: 0.5 gives 32767, because the
// product 32767.5 is truncated.
uint16_t channel(double v) { return uint16_t(std::clamp(v, 0.0, 1.0) * 65535); }

// Turns each span into Pango attributes over its [start, end) range of the block text. One span
// may add several attributes, and overlapping spans stack. Code spans get a monospaced family at
// 90% of the block's size, so 13.5 points in a 15-point paragraph. Links get the link colour and
// an underline. The layout keeps its own reference to the list, so the local reference is
// released.
void applySpans(PangoLayout* l, const std::vector<HTMLSpan>& spans, double fontSize) {
    PangoAttrList* attrs = pango_attr_list_new();
    for (const HTMLSpan& s : spans) {
        auto add = [&](PangoAttribute* a) {
            // Span offsets are byte offsets into the UTF-8 text, which is what Pango attribute
            // indices use.
            a->start_index = guint(s.start);
            a->end_index = guint(s.end);
            pango_attr_list_insert(attrs, a);
        };
        if (s.bold) add(pango_attr_weight_new(PANGO_WEIGHT_BOLD));
        if (s.italic) add(pango_attr_style_new(PANGO_STYLE_ITALIC));
        if (s.code) {
            add(pango_attr_family_new("DejaVu Sans Mono"));
            add(pango_attr_size_new_absolute(int(fontSize * 0.9 * PANGO_SCALE)));
        }
        if (!s.href.empty()) {
            add(pango_attr_foreground_new(channel(kLink.r), channel(kLink.g), channel(kLink.b)));
            add(pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
        }
    }
    pango_layout_set_attributes(l, attrs);
    pango_attr_list_unref(attrs);
}

// Headings h1 to h6 are bold, from 26 down to 14 points. Levels outside 1–6 are clamped, so a
// level 0 is sized as h1 and a level 9 as h6. Preformatted text is 13-point monospaced; every
// other block is 15-point system.
Font fontFor(const HTMLBlock& b) {
    switch (b.kind) {
        case HTMLBlock::Kind::Heading: {
            static const double sizes[] = {26, 21, 18, 16, 15, 14};
            return Font::system(sizes[std::clamp(b.level, 1, 6) - 1], Font::Weight::Bold);
        }
        case HTMLBlock::Kind::Preformatted: return Font::monospaced(13);
        default: return Font::system(15);
    }
}

}  // namespace

// The laid-out page: one view as tall as the document, drawn block by block.
class WebView::Page : public View {
public:
    // One block's result from layout(): its frame in page coordinates, the text layout and where
    // it is drawn, an optional list marker, the picture and its rectangle, and flags for a rule or
    // a grey box. laid_[i] belongs to doc_->blocks[i], and linkAt and frameOf depend on that
    // order.
    struct Laid {
        Rect frame;
        LayoutPtr text;
        Point textOrigin;
        LayoutPtr marker;
        Point markerOrigin;
        ImagePtr image;
        Rect imageRect;
        bool rule = false;
        bool boxed = false;  // preformatted or a missing picture
    };

    // Touches are not delivered to the page itself; the WebView's tap recognizer handles them.
    Page() {
        setUserInteractionEnabled(false);
        setBackgroundColor(Color::white());
    }

    // Keeps a pointer rather than a copy; WebView passes its own doc_ member. The pictures are
    // loaded here, once per document, into images_. It holds one entry per block, null for
    // non-picture blocks and for failed loads, so layout can index it by block number.
    void setDocument(const HTMLDocument* doc, const std::string& baseDir) {
        doc_ = doc;
        images_.clear();
        if (!doc_) return;
        for (const HTMLBlock& b : doc_->blocks) {
            ImagePtr img;
            if (b.kind == HTMLBlock::Kind::Image && !b.src.empty()) img = loadPicture(b.src, baseDir);
            images_.push_back(img);
        }
    }

    // Turns a picture source into a local path. A source with a scheme must be file:, and anything
    // else is refused. A relative source is percent-decoded and joined to baseDir, so
    // "img%20a.png" under "/help" gives "/help/img a.png". Without a base folder, only absolute
    // paths are read. An unreadable file is logged at Info level and yields null, so the block
    // shows its description instead.
    static ImagePtr loadPicture(const std::string& src, const std::string& baseDir) {
        std::string path;
        if (auto url = fnd::URL::parse(src); url && !url->scheme().empty()) {
            if (url->scheme() != "file") return nullptr;  // pictures come from the bundle, never the network
            path = url->path();
        } else {
            if (baseDir.empty() && (src.empty() || src[0] != '/')) return nullptr;
            // If decoding fails, the source is used as written.
            std::string decoded = fnd::percentDecode(src).value_or(src);
            path = decoded[0] == '/' ? decoded : baseDir + "/" + decoded;
        }
        auto img = Image::fromFile(path);
        if (!img) {
            fnd::logf(fnd::LogLevel::Info, "ui: picture %s of the page could not be read", path.c_str());
            return nullptr;
        }
        return *img;
    }

    // Lays the document out at `width`; answers its height.
    double layout(double width) {
        // Blocks are stacked top to bottom, and each block's spacing is split into space before it
        // (top) and space after it (bottom). laid_ is rebuilt from scratch, which releases the old
        // layouts.
        laid_.clear();
        double y = kMargin;
        // The usable width leaves kMargin on each side but never drops below 10, so a 30-point
        // view still lays out at 10.
        const double inner = std::max(10.0, width - 2 * kMargin);
        // An empty or missing document answers height 0, so a failed load ends with a content
        // height of 0.
        if (!doc_ || doc_->blocks.empty()) return 0;
        double previousBottom = 0;
        for (size_t i = 0; i < doc_->blocks.size(); ++i) {
            const HTMLBlock& b = doc_->blocks[i];
            Laid l;
            double top = 0, bottom = 10;
            double x = kMargin, w = inner;
            switch (b.kind) {
                case HTMLBlock::Kind::Heading:
                    // Headings add 14 points before them for h1 and h2 and 8 for the smaller
                    // levels, except when the heading is the first block. Every other block adds
                    // nothing before it.
                    top = i == 0 ? 0 : (b.level <= 2 ? 14 : 8);
                    bottom = 8;
                    break;
                case HTMLBlock::Kind::ListItem:
                    // A level-n list item moves right by 24·n, and its width shrinks by the same
                    // amount, never below 10.
                    x += kListIndent * b.level;
                    w = std::max(10.0, inner - kListIndent * b.level);
                    bottom = 6;
                    break;
                case HTMLBlock::Kind::Preformatted: bottom = 12; break;
                default: break;
            }
            // The first block stays at kMargin. After that, y already equals previousBottom, so a
            // block starts top points below the previous block's after-spacing. For example, a
            // paragraph ending at 100 (10 after) followed by an h2 puts the h2 at 124.
            y = std::max(y, previousBottom + top);
            if (b.kind == HTMLBlock::Kind::Rule) {
                l.rule = true;
                // A rule is a bar 1 point high, 6 points below the block's top; the next block
                // starts 10 below the bar.
                l.frame = {kMargin, y + 6, inner, 1};
                y += 13;
            } else if (b.kind == HTMLBlock::Kind::Image) {
                ImagePtr img = images_[i];
                Size s = img ? img->size() : Size{};
                // The size comes from the picture unless the block gives both width and height. If
                // it gives only a width, the height keeps the picture's aspect ratio: a 200×100
                // picture with width 40 becomes 40×20.
                if (b.width > 0 && b.height > 0) s = {b.width, b.height};
                else if (img && b.width > 0) s = {b.width, img->size().height * b.width / img->size().width};
                // The description wraps within the given width, or within the full inner width,
                // less 8 on each side. When no width is known, the box shrinks to fit the text
                // plus 8 points of padding on each side.
                if (!img) {
                    // A missing picture keeps its place and shows its description.
                    std::string alt = b.alt.empty() ? "Picture not available" : b.alt;
                    l.text = makeLayout(alt, Font::system(13), std::min(inner, s.width > 0 ? s.width : inner) - 16);
                    Size ts = layoutSize(l.text.get());
                    if (s.width <= 0) s = {std::min(inner, ts.width + 16), ts.height + 16};
                    l.textOrigin = {x + 8, y + 8};
                    l.boxed = true;
                }
                // Anything wider than the inner width is scaled down with its aspect kept: 800×400
                // in 400 points becomes 400×200.
                if (s.width > inner) s = {inner, s.height * inner / s.width};
                l.image = img;
                l.imageRect = {x, y, s.width, s.height};
                l.frame = l.imageRect;
                y += s.height + 10;
            } else {
                Font f = fontFor(b);
                const bool pre = b.kind == HTMLBlock::Kind::Preformatted;
                // Preformatted text wraps 16 points narrower and is drawn 8 points inside its box.
                // It uses character wrapping, so long code lines break anywhere.
                double tw = pre ? w - 16 : w;
                l.text = makeLayout(b.text, f, tw, pre);
                applySpans(l.text.get(), b.spans, f.size);
                Size ts = layoutSize(l.text.get());
                if (pre) {
                    l.boxed = true;
                    l.textOrigin = {x + 8, y + 8};
                    l.frame = {x, y, w, ts.height + 16};
                } else {
                    l.textOrigin = {x, y};
                    l.frame = {x, y, w, ts.height};
                }
                if (b.kind == HTMLBlock::Kind::ListItem && !b.marker.empty()) {
                    // The marker is laid out unwrapped and placed in the indent, ending 8 points
                    // left of the item's text.
                    l.marker = makeLayout(b.marker, f, -1);
                    Size ms = layoutSize(l.marker.get());
                    l.markerOrigin = {x - 8 - ms.width, y};
                }
                y = l.frame.maxY();
            }
            // previousBottom includes this block's after-spacing, and the next block's position is
            // taken from it.
            previousBottom = l.frame.maxY() + bottom;
            y = previousBottom;
            laid_.push_back(std::move(l));
        }
        // The page height adds the bottom margin; y already includes the last block's
        // after-spacing.
        return y + kMargin;
    }

    // Draws each block whose frame, grown by 4 points on every side, meets the dirty rect; an
    // empty dirty rect draws every block. A picture is drawn first, and the grey box is filled for
    // preformatted text and missing pictures. Text is drawn only when there is no picture, which
    // covers block text and the description of a missing picture. Its default colour is kText, and
    // link span attributes override it.
    void draw(GraphicsContext& ctx, const Rect& dirty) override {
        cairo_t* cr = ctx.cairo();
        for (const Laid& l : laid_) {
            Rect area = l.frame.insetBy(-4, -4);
            if (!area.intersects(dirty) && !dirty.isEmpty()) continue;
            if (l.rule) {
                ctx.setFillColor(kRuleColor);
                ctx.fillRect(l.frame);
                continue;
            }
            if (l.image) ctx.drawImage(*l.image, l.imageRect);
            if (l.boxed) {
                ctx.setFillColor(kCodeBackground);
                ctx.fill(Path::roundedRect(l.image ? l.imageRect : l.frame, 4));
            }
            auto show = [&](PangoLayout* layout, Point at) {
                // Saving and restoring keeps this source colour and the current point from
                // reaching later drawing.
                cairo_save(cr);
                cairo_set_source_rgba(cr, kText.r, kText.g, kText.b, kText.a);
                cairo_move_to(cr, at.x, at.y);
                pango_cairo_show_layout(cr, layout);
                cairo_restore(cr);
            };
            if (l.text && !l.image) show(l.text.get(), l.textOrigin);
            if (l.marker) show(l.marker.get(), l.markerOrigin);
        }
    }

    // Uses the first block whose frame contains the point, in page coordinates. A picture answers
    // its own href. A text block converts the point to a byte index in its layout, relative to the
    // text origin, and answers the href of a link span that covers that index. Margins, gaps
    // between blocks and points beyond the text answer nothing.
    std::optional<std::string> linkAt(Point p) const {
        if (!doc_) return std::nullopt;
        for (size_t i = 0; i < laid_.size() && i < doc_->blocks.size(); ++i) {
            const Laid& l = laid_[i];
            const HTMLBlock& b = doc_->blocks[i];
            if (!l.frame.contains(p)) continue;
            if (b.kind == HTMLBlock::Kind::Image) {
                if (!b.href.empty()) return b.href;
                return std::nullopt;
            }
            if (!l.text) return std::nullopt;
            int index = 0, trailing = 0;
            bool inside = pango_layout_xy_to_index(l.text.get(), int((p.x - l.textOrigin.x) * PANGO_SCALE),
                                                   int((p.y - l.textOrigin.y) * PANGO_SCALE), &index, &trailing);
            if (!inside) return std::nullopt;
            for (const HTMLSpan& s : b.spans)
                if (!s.href.empty() && size_t(index) >= s.start && size_t(index) < s.end) return s.href;
            return std::nullopt;
        }
        return std::nullopt;
    }

    // An index past the laid-out blocks answers an empty rect.
    Rect frameOf(size_t i) const { return i < laid_.size() ? laid_[i].frame : Rect{}; }

private:
    const HTMLDocument* doc_ = nullptr;
    std::vector<ImagePtr> images_;
    std::vector<Laid> laid_;
};

// The page fills the content area. The tap recognizer acts only when the tap has ended, takes the
// point in this view's coordinates, which linkAt treats as content coordinates (the page sits at
// the origin), and activates any link found there.
WebView::WebView(const Rect& frame) : ScrollView(frame) {
    setBackgroundColor(Color::white());
    setShowsHorizontalScrollIndicator(false);
    page_ = std::make_shared<Page>();
    addSubview(page_);
    auto tap = std::make_shared<TapGestureRecognizer>([this](GestureRecognizer& g) {
        if (g.state() != GestureRecognizer::State::Ended) return;
        if (auto href = linkAt(g.locationInView(this))) activateLink(*href);
    });
    // A recognized tap does not cancel the touches this view receives.
    tap->setCancelsTouchesInView(false);
    addGestureRecognizer(tap);
}

WebView::~WebView() = default;

// Logs the error, then clears the view by showing an empty document. This also clears url_, so the
// next load pushes nothing onto history. Only then is the delegate told.
void WebView::fail(const fnd::Error& error) {
    fnd::logf(fnd::LogLevel::Error, "ui: %s", error.localizedDescription().c_str());
    show(HTMLDocument{}, {}, {});
    if (auto d = delegate()) d->didFailLoad(*this, error);
}

void WebView::loadFile(const std::string& path) {
    // Reads at most kMaxBytes; an EFBIG error from the read is worded as the page being too large.
    auto bytes = fnd::FileManager::defaultManager().contentsOfFile(path, kMaxBytes);
    if (!bytes) {
        const fnd::Error& e = bytes.error();
        // POSIX errors are worded with strerror, so ENOENT reads "No such file or directory", as
        // the tests expect; errors from other domains keep their own description.
        std::string why = e.domain() == fnd::kPosixErrorDomain && e.code() > 0 ? std::strerror(int(e.code()))
                                                                              : e.localizedDescription();
        if (e.domain() == fnd::kPosixErrorDomain && e.code() == EFBIG) why = "the page is too large";
        return fail(fnd::Error(e.domain(), e.code(), "The page " + path + " could not be read: " + why));
    }
    std::string html(bytes->begin(), bytes->end());
    // The folder is everything before the last slash: "/a/b/help.html" gives "/a/b". A bare file
    // name gives "", and its pictures then resolve only by absolute path.
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    // The page's URL is the file URL of the path, which resolve() uses as the base for relative
    // links.
    show(HTMLDocument::parse(html), fnd::URL::fileURL(path).absoluteString(), dir);
    if (auto d = delegate()) d->didFinishLoad(*this);
}

// Only file URLs load in place; anything else goes to the desktop launcher and the current page
// stays. The previous URL is pushed onto history before loading, even if that load then fails.
void WebView::loadURL(const std::string& text) {
    auto url = fnd::URL::parse(text);
    if (!url) return fail(fnd::Error("ui.WebView", 1, "\"" + text + "\" is not a URL"));
    if (url->scheme() != "file") {
        // Pages from the network are not shown in the app; the desktop's browser opens them.
        URLLauncher::open(text);
        return;
    }
    std::string path = url->path();
    // Pages are compared by path only, so the current file with another fragment only scrolls,
    // with no reload and no history entry.
    bool samePage = !url_.empty() && fnd::URL::parse(url_) && fnd::URL::parse(url_)->path() == path;
    if (!samePage) {
        if (!url_.empty()) history_.push_back(url_);
        loadFile(path);
    }
    // The fragment is applied after loading, once the new document's anchors exist; an unknown
    // name is ignored.
    if (url->fragment() && !url->fragment()->empty()) scrollToAnchor(*url->fragment());
}

void WebView::loadHTMLString(const std::string& html, const std::string& baseDirectory) {
    // The same size limit as for files applies. The page gets no URL, so relative links and
    // pictures resolve against baseDirectory.
    if (html.size() > kMaxBytes) return fail(fnd::Error("ui.WebView", 2, "The page is too large to show"));
    show(HTMLDocument::parse(html), {}, baseDirectory);
    if (auto d = delegate()) d->didFinishLoad(*this);
}

// Replaces doc_ and then points the page at it again, since the page keeps a pointer into this
// member. Setting laidOutWidth_ to -1 forces a fresh layout even at the same width. Layout runs at
// once, so rectForBlock and scrollToAnchor see the new frames straight away.
void WebView::show(HTMLDocument doc, std::string url, std::string baseDir) {
    doc_ = std::move(doc);
    url_ = std::move(url);
    baseDir_ = std::move(baseDir);
    page_->setDocument(&doc_, baseDir_);
    laidOutWidth_ = -1;
    setContentOffset({0, 0});
    setNeedsLayout();
    layoutIfNeeded();
}

// Lays out again only when the width changed or show() reset laidOutWidth_; a change in height
// alone reuses the frames. The page is at least as tall as the view, so its white background fills
// the view. The content size is the document's own height, so a short page does not scroll.
void WebView::layoutSubviews() {
    double w = bounds().width();
    if (w != laidOutWidth_) {
        laidOutWidth_ = w;
        double h = page_->layout(w);
        page_->setFrame({0, 0, w, std::max(h, bounds().height())});
        page_->setNeedsDisplay();
        setContentSize({w, h});
    }
    ScrollView::layoutSubviews();
}

// Pops the last URL and loads its file directly, not through loadURL, so nothing is pushed and no
// fragment is scrolled to.
void WebView::goBack() {
    if (history_.empty()) return;
    std::string back = history_.back();
    history_.pop_back();
    auto url = fnd::URL::parse(back);
    if (url) loadFile(url->path());
}

// Brings the frames up to date with the current width before hit-testing.
std::optional<std::string> WebView::linkAt(Point p) {
    layoutIfNeeded();
    return page_->linkAt(p);
}

Rect WebView::rectForBlock(size_t i) {
    layoutIfNeeded();
    return page_->frameOf(i);
}

// A URL with a scheme is returned in absolute form. A relative href resolves against the current
// page URL. For a page from memory, it resolves against a file URL for baseDir_ plus a slash, or
// the root when there is no folder, so "pics/a.html" under "/help" becomes the file URL of
// "/help/pics/a.html". If nothing parses, href is returned as given.
std::string WebView::resolve(const std::string& href) const {
    if (auto abs = fnd::URL::parse(href); abs && !abs->scheme().empty()) return abs->absoluteString();
    std::string base = url_;
    if (base.empty()) base = fnd::URL::fileURL(baseDir_.empty() ? "/" : baseDir_ + "/", true).absoluteString();
    if (auto b = fnd::URL::parse(base))
        if (auto r = fnd::URL::parse(href, *b)) return r->absoluteString();
    return href;
}

// Looks the name up in the document's anchor map, which gives a block index. It then scrolls so
// that block's top sits kMargin below the top of the view, so a block at y = 20 scrolls to 0. An
// unknown name answers false and leaves the offset alone.
bool WebView::scrollToAnchor(const std::string& name, bool animated) {
    auto it = doc_.anchors.find(name);
    if (it == doc_.anchors.end()) return false;
    Rect r = rectForBlock(it->second);
    setContentOffset({0, r.minY() - kMargin}, animated);
    return true;
}

void WebView::activateLink(const std::string& href) {
    if (href.empty()) return;
    std::string target = href[0] == '#' ? href : resolve(href);
    if (auto d = delegate(); d && !d->shouldStartLoad(*this, target, WebViewDelegate::NavigationType::LinkClicked))
        return;
    if (href[0] == '#') {
        scrollToAnchor(href.substr(1), true);
        return;
    }
    auto url = fnd::URL::parse(target);
    if (url && url->scheme() == "file") {
        std::string ext = url->pathExtension();
        // The extension is lowercased byte by byte, so "HELP.HTM" also opens in place.
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (ext == "html" || ext == "htm") {
            loadURL(target);
            return;
        }
    }
    URLLauncher::open(target, [target](fnd::Status s) {
        if (!s) fnd::logf(fnd::LogLevel::Info, "ui: link %s not opened", target.c_str());
    });
}

}  // namespace ui
