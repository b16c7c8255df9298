/*
 * Tests the HTML subset parser on well-formed and broken input, then drives a WebView inside a
 * window. The view tests cover rendering against a stored snapshot, hit-testing and tapping links,
 * in-place navigation with history, and load failures reported to a delegate. The fixture hosts
 * the view in a visible key window and swaps URLLauncher's opener for one that records URLs, so no
 * link reaches the desktop; TearDown restores the opener and resets touch dispatch. Taps go
 * through InputSimulator on a virtual clock, which must be run or advanced for gestures and
 * animations to finish.
 */
#include "platform/ui/WebView.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Renderer.h"
#include "platform/ui/SnapshotComparison.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/URLLauncher.h"
#include "platform/ui/Window.h"
#include "platform/ui/testing/SelfSpawn.h"

namespace ui {
namespace {

// The test pages live in the source tree, found through LK_SOURCE_DIR.
const std::string kPages = std::string(LK_SOURCE_DIR) + "/platform/ui/testdata/webview/";

// Flattens blocks into short tags for comparison: a heading becomes "h<level>:text" and a list
// item "li<level><marker>:text", so a second-level item numbered 3 gives "li23.:b". Pictures show
// their src, and rules are just "hr".
std::vector<std::string> kinds(const HTMLDocument& d) {
    std::vector<std::string> out;
    for (auto& b : d.blocks) {
        switch (b.kind) {
            case HTMLBlock::Kind::Heading: out.push_back("h" + std::to_string(b.level) + ":" + b.text); break;
            case HTMLBlock::Kind::Paragraph: out.push_back("p:" + b.text); break;
            case HTMLBlock::Kind::ListItem: out.push_back("li" + std::to_string(b.level) + b.marker + ":" + b.text); break;
            case HTMLBlock::Kind::Preformatted: out.push_back("pre:" + b.text); break;
            case HTMLBlock::Kind::Image: out.push_back("img:" + b.src); break;
            case HTMLBlock::Kind::Rule: out.push_back("hr"); break;
        }
    }
    return out;
}

// Covers folding of whitespace in the title, entity decoding, inline spans, numbering of a nested
// list from start=3, <br> as a newline, preformatted spacing kept as written, a picture inside a
// link, and loose text becoming its own paragraph.
TEST(HTMLDocumentParse, TheHelpPageSubset) {
    auto doc = HTMLDocument::parse(
        "<html><head><title> Help\n page </title><style>p{}</style></head><body>"
        "<h1 id=top>Title</h1><p>One <em>two</em>  <b>three</b>\n four &amp; &#233;&#x2014;</p>"
        "<ul><li>a<ol start=3><li>b</li><li>c<br>d</li></ol></li><li>e</li></ul>"
        "<pre>x  = 1\n  y</pre><hr><p><a href=\"x.html\"><img src=\"p.png\" alt='P' width=40></a></p>"
        "loose text<p>go <a href=#top>up</a></p></body></html>");
    EXPECT_EQ(doc.title, "Help page");
    EXPECT_EQ(kinds(doc), (std::vector<std::string>{"h1:Title", "p:One two three four & \u00e9\u2014", "li1\u2022:a",
                                                    "li23.:b", "li24.:c\nd", "li1\u2022:e", "pre:x  = 1\n  y", "hr",
                                                    "img:p.png", "p:loose text", "p:go up"}));
    const HTMLBlock& p = doc.blocks[1];
    ASSERT_EQ(p.spans.size(), 2u);
    // Span offsets index the block text, so cutting the text at the first span gives the
    // emphasised word.
    EXPECT_EQ(p.text.substr(p.spans[0].start, p.spans[0].end - p.spans[0].start), "two");
    EXPECT_TRUE(p.spans[0].italic);
    EXPECT_TRUE(p.spans[1].bold);
    EXPECT_EQ(doc.blocks[8].href, "x.html");
    EXPECT_EQ(doc.blocks[8].alt, "P");
    EXPECT_EQ(doc.blocks[8].width, 40);
    EXPECT_EQ(doc.anchors.at("top"), 0u);
    EXPECT_EQ(doc.blocks[10].spans.at(0).href, "#top");
}

TEST(HTMLDocumentParse, BrokenInputIsReadAsWellAsPossible) {
    struct Case {
        const char* html;
        std::vector<std::string> blocks;
    };
    // Each case pairs broken HTML with the blocks it should still yield: unclosed tags, a bare
    // '<', bad or out-of-range character references (zero and too large become U+FFFD), an
    // unclosed comment or script that hides the rest, stray closing tags, an unknown h7, and
    // invalid UTF-8 bytes.
    std::vector<Case> cases{
        {"", {}},
        {"<p>unclosed <b>bold", {"p:unclosed bold"}},
        {"a < b && c > d", {"p:a < b && c > d"}},
        {"&bogus; &#xZZ; &#0; &#99999999;", {"p:&bogus; &#xZZ; \uFFFD \uFFFD"}},
        {"<p title='x>y'>quoted</p>", {"p:quoted"}},
        {"<!-- never closed <p>hidden", {}},
        {"<script>document.write('<p>x</p>')", {}},
        {"</li></ul></ol><li>stray", {"li1\u2022:stray"}},
        {"<h7>not a heading</h7>", {"p:not a heading"}},
        {"<p>\xff\xfe broken utf-8</p>", {"p:\uFFFD\uFFFD broken utf-8"}},
    };
    for (auto& c : cases) EXPECT_EQ(kinds(HTMLDocument::parse(c.html)), c.blocks) << c.html;
    // Deep nesting and a long run of tags stay linear and safe.
    std::string deep;
    // 20,000 rounds of three nested opening tags around one word must still give a single
    // paragraph.
    for (int i = 0; i < 20000; ++i) deep += "<b><i><a href=x>";
    deep += "text";
    auto doc = HTMLDocument::parse(deep);
    ASSERT_EQ(doc.blocks.size(), 1u);
    EXPECT_EQ(doc.blocks[0].text, "text");
}

class WebViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The view sits at 50,40 inside the window, so content points are converted to window
        // points before tapping.
        window = std::make_shared<Window>(Rect{0, 0, 540, 600});
        window->makeKeyAndVisible();
        web = std::make_shared<WebView>(Rect{50, 40, 440, 520});
        window->addSubview(web);
        URLLauncher::setOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        URLLauncher::setOpener({});
        TouchDispatcher::shared().reset();
    }
    // Where a link's text is on screen: the middle of the given block's first line, shifted.
    Point onScreen(Point content) { return web->convertPointTo(content, nullptr); }

    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    std::shared_ptr<Window> window;
    std::shared_ptr<WebView> web;
    std::vector<std::string> opened;
};

// The help page as rendered, against a stored picture (checked by eye; regenerate with
// LK_UPDATE_SNAPSHOTS=1 after an intended change).
TEST_F(WebViewTest, HelpPageRendersLikeTheStoredPicture) {
    // The snapshot is taken at scale 1 after window layout, once the view has laid out at its
    // 440-point width.
    web->loadFile(kPages + "help.html");
    EXPECT_EQ(web->title(), "Practising with the player");
    EXPECT_EQ(web->document().blocks.size(), 10u);
    window->layoutIfNeeded();
    EXPECT_GT(web->contentSize().height, 400);
    ImagePtr shot = Renderer::snapshot(*web, 1);
    ASSERT_TRUE(shot);
    auto check = SnapshotComparison::check(*shot, kPages + "help_snapshot.png");
    EXPECT_TRUE(check) << check.error().localizedDescription();
}

TEST_F(WebViewTest, LinksGoToTheDesktopOrStayInThePage) {
    // A 300-point-high view makes the page taller than the view, so scrolling to an anchor has to
    // move the offset.
    web->setFrame({50, 40, 440, 300});
    web->loadFile(kPages + "help.html");
    window->layoutIfNeeded();
    // The "More help" paragraph holds three links; find their places by probing the block.
    const auto& blocks = web->document().blocks;
    size_t para = 0;
    while (para < blocks.size() && blocks[para].text.rfind("Read the", 0) != 0) ++para;
    ASSERT_LT(para, blocks.size());
    Rect r = web->rectForBlock(para);
    std::map<std::string, Point> where;
    // Probes the paragraph's frame every 3 points across and 4 points down. It keeps the first hit
    // for each link, shifted 1 point right, as a point on each of the three links.
    for (double y = r.minY() + 2; y < r.maxY(); y += 4)
        for (double x = r.minX(); x < r.maxX(); x += 3)
            if (auto link = web->linkAt({x, y}); link && !where.count(*link)) where[*link] = {x + 1, y};
    ASSERT_EQ(where.size(), 3u);
    // A point near the paragraph's start is expected to be plain text, not a link.
    EXPECT_FALSE(web->linkAt({r.minX() + 2, r.minY() + 5})) << "plain text is no link";

    // Scrolling away first means the later "#top" tap has to bring the offset back to 0.
    web->scrollToAnchor("more");
    double before = web->contentOffset().y;
    EXPECT_GT(before, 0);
    // Content points are converted through the current scroll offset before tapping.
    input.tap(onScreen(where["https://example.com/larkspanhelp"]));
    input.tap(onScreen(where["mailto:support@example.com"]));
    clock.runUntilIdle();
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/larkspanhelp", "mailto:support@example.com"}));
    input.tap(onScreen(where["#top"]));
    // The anchor scroll is animated, so the clock is advanced for it to finish; the launcher must
    // see no third URL.
    clock.advance(1);
    EXPECT_EQ(web->contentOffset().y, 0) << "the anchor link scrolled to the top";
    EXPECT_EQ(opened.size(), 2u);
}

TEST_F(WebViewTest, OtherPagesOpenInPlaceAndBack) {
    // A file name with a space checks that the percent-encoded link is decoded before loading and
    // that its fragment is followed.
    lktest::TempDir dir;
    std::ofstream(dir / "index.html") << "<h1>Index</h1><p><a href='second%20page.html#end'>next</a></p>";
    std::ofstream(dir / "second page.html") << "<h1>Second</h1><p id=end>End</p>";
    web->loadFile(dir / "index.html");
    web->activateLink("second%20page.html#end");
    EXPECT_EQ(web->document().blocks.at(0).text, "Second");
    // currentURL is the file URL of the decoded path.
    EXPECT_EQ(web->currentURL(), fnd::URL::fileURL(dir / "second page.html").absoluteString());
    ASSERT_TRUE(web->canGoBack());
    web->goBack();
    EXPECT_EQ(web->document().blocks.at(0).text, "Index");
    // Neither navigation reached the launcher.
    EXPECT_TRUE(opened.empty());
}

// Records delegate calls in order and vetoes any URL that contains "blocked".
struct LoadWatcher : WebViewDelegate {
    std::vector<std::string> log;
    void didFinishLoad(WebView&) override { log.push_back("finished"); }
    void didFailLoad(WebView&, const fnd::Error& e) override { log.push_back("failed: " + e.localizedDescription()); }
    bool shouldStartLoad(WebView&, const std::string& url, NavigationType) override {
        log.push_back("asked " + url);
        return url.find("blocked") == std::string::npos;
    }
};

TEST_F(WebViewTest, MissingPageLeavesTheViewEmptyWithAClearError) {
    auto watcher = std::make_shared<LoadWatcher>();
    web->setDelegate(watcher);
    // A successful first load means the failure has to clear a page that was shown; LogCapture
    // then collects the error log.
    web->loadFile(kPages + "help.html");
    EXPECT_FALSE(web->isEmpty());
    fnd::LogCapture capture;
    web->loadFile(kPages + "no-such-help.html");
    EXPECT_TRUE(web->isEmpty());
    EXPECT_EQ(web->contentSize().height, 0);
    // The delegate's message carries the strerror wording for a missing file.
    std::string expected = "failed: The page " + kPages + "no-such-help.html could not be read: No such file or directory";
    EXPECT_EQ(watcher->log, (std::vector<std::string>{"finished", expected}));
    EXPECT_TRUE(capture.contains("no-such-help.html could not be read"));
    // A folder is not a page either, and the delegate may hold a link back.
    web->loadFile(kPages);
    EXPECT_TRUE(web->isEmpty());
    web->loadHTMLString("<a href='https://blocked.example/'>x</a>");
    // The delegate's veto keeps the launcher from being called.
    web->activateLink("https://blocked.example/");
    clock.runUntilIdle();
    EXPECT_TRUE(opened.empty());
}

}  // namespace
}  // namespace ui
