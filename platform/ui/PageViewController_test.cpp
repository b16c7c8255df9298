/*
 * Exercises PageViewController against a three-page data source, with a fixture that shows a pager
 * already on P0. The tests check that turns stop at both ends and that a second turn is refused
 * while one animates. They also check the order of appearance callbacks, that only the shown page
 * stays a child, and that horizontal drags turn pages both ways.
 */
#include "platform/ui/PageViewController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/ui/ContainerControllerTest.h"

namespace ui {
namespace {

// Three pages in a row.
class PageViewTestPages : public PageViewController::DataSource {
  public:
    std::vector<std::shared_ptr<ViewController>> pages;
    PageViewTestPages() {
        for (const char* title : {"P0", "P1", "P2"}) {
            auto c = std::make_shared<ViewController>();
            c->setTitle(title);
            pages.push_back(c);
        }
    }
    // Lookups compare by address, so only the exact objects in pages match; the first page and any
    // unknown controller have no predecessor.
    std::shared_ptr<ViewController> pageBefore(PageViewController&, ViewController& page) override {
        for (size_t i = 1; i < pages.size(); ++i)
            if (pages[i].get() == &page) return pages[i - 1];
        return nullptr;
    }
    // The loop bound i + 1 < size leaves the last page without a successor.
    std::shared_ptr<ViewController> pageAfter(PageViewController&, ViewController& page) override {
        for (size_t i = 0; i + 1 < pages.size(); ++i)
            if (pages[i].get() == &page) return pages[i + 1];
        return nullptr;
    }
};

class PageViewControllerTest : public ContainerControllerTest {
  protected:
    void SetUp() override {
        ContainerControllerTest::SetUp();
        pager = std::make_shared<PageViewController>();
        source = std::make_shared<PageViewTestPages>();
        pager->setDataSource(source);
        // This call is non-animated and runs before the view exists, so the first page is
        // installed without a slide.
        pager->setViewControllers({source->pages[0]}, PageViewController::Direction::Forward, false);
        show(pager);
    }
    std::string shown() {
        return pager->viewControllers().empty() ? "" : pager->viewControllers()[0]->title();
    }

    std::shared_ptr<PageViewController> pager;
    std::shared_ptr<PageViewTestPages> source;
};

TEST_F(PageViewControllerTest, TurnsPageByPageWithinTheDataSource) {
    // The fixture's first page reports exactly one will/did-appear pair once shown.
    EXPECT_EQ(take(), (std::vector<std::string>{"P0:viewWillAppear", "P0:viewDidAppear"}));
    EXPECT_EQ(pager->childViewControllers().size(), 1u);
    EXPECT_FALSE(pager->turnBackward(false));  // nothing before the first page
    ASSERT_TRUE(pager->turnForward(true));
    EXPECT_FALSE(pager->turnForward(true));  // a turn runs
    // The test clock is moved past the slide so its completion can run before the results are
    // checked.
    clock.advance(1.0);
    clock.runUntilIdle();
    EXPECT_EQ(shown(), "P1");
    EXPECT_EQ(take(), (std::vector<std::string>{"P0:viewWillDisappear", "P1:viewWillAppear",
                                                "P0:viewDidDisappear", "P1:viewDidAppear"}));
    EXPECT_EQ(source->pages[0]->parentViewController(), nullptr);
    EXPECT_EQ(source->pages[1]->parentViewController(), pager.get());
    EXPECT_EQ(pager->childViewControllers().size(), 1u);
    ASSERT_TRUE(pager->turnForward(false));
    // runUntilIdle is still called after a non-animated turn so its completion block is processed
    // before checking.
    clock.runUntilIdle();
    EXPECT_EQ(shown(), "P2");
    EXPECT_FALSE(pager->turnForward(false));  // nothing after the last page
}

TEST_F(PageViewControllerTest, ASwipeTurnsThePage) {
    // Discards the appearance events recorded while the fixture showed P0.
    take();
    std::string finished;
    pager->didFinishAnimating = [&](PageViewController&, ViewController& page) { finished = page.title(); };
    // A drag from x=500 to x=100 gives dx=-400, well past the 60-point threshold, so the pager
    // turns forward; the reverse drag turns back to P0.
    input.drag({500, 200}, {100, 200});
    clock.advance(1.0);
    clock.runUntilIdle();
    EXPECT_EQ(shown(), "P1");
    EXPECT_EQ(finished, "P1");
    input.drag({100, 200}, {500, 200});
    clock.advance(1.0);
    clock.runUntilIdle();
    EXPECT_EQ(shown(), "P0");
}

}  // namespace
}  // namespace ui
