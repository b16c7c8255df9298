/*
 * Unit tests for ui::View and ui::Window: frame, centre, bounds and transform staying in step;
 * point and rect conversion through nested transforms and across two windows; hit testing; subview
 * ordering and reparenting; window-move callbacks; autoresizing; deferred layout; and key-value
 * observation of "frame". Each test builds its own tree, except the HitTest fixture, whose SetUp
 * can be called again mid-test to get a fresh tree.
 */
#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/ui/Window.h"

namespace ui {
namespace {

using std::numbers::pi;

::testing::AssertionResult near(Point a, Point b, double eps = 1e-9) {
    // Compares each coordinate within eps, since conversions through rotations leave rounding
    // error, and prints both points on failure.
    if (std::fabs(a.x - b.x) <= eps && std::fabs(a.y - b.y) <= eps) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << toString(a) << " != " << toString(b);
}

TEST(ViewGeometry, FrameCentreAndBoundsStayConsistent) {
    auto v = std::make_shared<View>(Rect{10, 20, 100, 50});
    // The centre is origin plus half the size: (10 + 50, 20 + 25).
    EXPECT_EQ(v->center(), (Point{60, 45}));
    EXPECT_EQ(v->bounds(), (Rect{0, 0, 100, 50}));
    v->setCenter({100, 100});
    EXPECT_EQ(v->frame(), (Rect{50, 75, 100, 50}));
    v->setBounds({5, 5, 40, 20});  // size changes about the centre; origin is for subviews
    // The centre stays at (100, 100), so a 40×20 size puts the origin at (100 − 20, 100 − 10).
    EXPECT_EQ(v->frame(), (Rect{80, 90, 40, 20}));
    // A transform scales about the centre; frame is the bounding box.
    v->setTransform(AffineTransform::scale(2, 3));
    // Scaling 40×20 by (2, 3) about (100, 100) gives 80×60, so the origin is (100 − 40, 100 − 30).
    EXPECT_EQ(v->frame(), (Rect{60, 70, 80, 60}));
    // The new transform replaces the scale rather than composing with it, so the quarter turn
    // swaps 40×20 into a 20×40 box.
    v->setTransform(AffineTransform::rotation(pi / 2));
    Rect f = v->frame();
    EXPECT_NEAR(f.width(), 20, 1e-9);
    EXPECT_NEAR(f.height(), 40, 1e-9);
    EXPECT_NEAR(f.midX(), 100, 1e-9);
}

TEST(ViewGeometry, ConversionThroughNestedTransformsRoundTrips) {
    auto window = std::make_shared<Window>(Rect{0, 0, 400, 400});
    auto a = std::make_shared<View>(Rect{100, 100, 200, 200});
    auto b = std::make_shared<View>(Rect{50, 50, 100, 40});
    auto c = std::make_shared<View>(Rect{10, 5, 20, 20});
    window->addSubview(a);
    a->addSubview(b);
    b->addSubview(c);
    a->setTransform(AffineTransform::rotation(pi / 2));     // a turns about (200, 200)
    b->setTransform(AffineTransform::scale(2, 2));          // b doubles about its centre
    a->setBounds({-10, 0, 200, 200});                       // a's content shifted right by 10

    // c's origin: in b it is (10, 5); b's centre (in a's bounds) is (100, 70) and b's
    // bounds centre (50, 20): scaled, (10, 5) → (100 + 2*(10-50), 70 + 2*(5-20)) = (20, 40)
    // in a's bounds. a's bounds centre is (90, 100); rotated a quarter turn about it and
    // placed at a's centre (200, 200): (20-90, 40-100) = (-70, -60) → (60, -70) → (260, 130).
    EXPECT_TRUE(near(c->convertPointTo({0, 0}, nullptr), {260, 130}));
    // A view as target gives coordinates in that view's bounds space, so a's shifted bounds origin
    // is already applied here.
    EXPECT_TRUE(near(c->convertPointTo({0, 0}, a.get()), {20, 40}));
    Point p{3, 7};
    // With the window at the origin, a nullptr target and the window give the same coordinates
    // here; converting there and back must return p.
    EXPECT_TRUE(near(window->convertPointTo(c->convertPointTo(p, window.get()), c.get()), p));
    EXPECT_TRUE(near(c->convertPointFrom(c->convertPointTo(p, nullptr), nullptr), p));
    // Between siblings' subtrees and through the screen (two windows).
    auto other = std::make_shared<Window>(Rect{400, 0, 100, 100});
    auto d = std::make_shared<View>(Rect{10, 10, 10, 10});
    other->addSubview(d);
    Point onScreen = c->transformToScreen().apply(p);
    // other's origin is at (400, 0) and d sits at (10, 10) in it, so d's local space is the screen
    // shifted by (410, 10).
    EXPECT_TRUE(near(c->convertPointTo(p, d.get()), {onScreen.x - 410, onScreen.y - 10}));
    // Rect conversion gives the bounding box of the transformed rectangle.
    Rect r = c->convertRectTo(c->bounds(), nullptr);
    EXPECT_NEAR(r.width(), 40, 1e-9);
    EXPECT_NEAR(r.height(), 40, 1e-9);
}

class HitTest : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_shared<Window>(Rect{0, 0, 300, 300});
        // Made visible explicitly because hidden views are skipped by hit testing (see the next
        // test).
        window->setHidden(false);
        container = std::make_shared<View>(Rect{0, 0, 200, 200});
        window->addSubview(container);
        back = std::make_shared<View>(Rect{10, 10, 100, 100});
        front = std::make_shared<View>(Rect{50, 50, 100, 100});
        container->addSubview(back);
        // front is added after back, so it is on top where they overlap (50..110).
        container->addSubview(front);
    }
    // Coordinates are the window's; nullptr passes no event.
    View* hit(Point p) { return window->hitTest(p, nullptr); }
    std::shared_ptr<Window> window;
    std::shared_ptr<View> container, back, front;
};

TEST_F(HitTest, FrontMostVisibleInteractiveViewWins) {
    EXPECT_EQ(hit({60, 60}), front.get());
    EXPECT_EQ(hit({20, 20}), back.get());
    EXPECT_EQ(hit({190, 20}), container.get());
    EXPECT_EQ(hit({250, 250}), window.get());
    // x 301 lies beyond the 300-wide window, so nothing is hit.
    EXPECT_EQ(hit({301, 10}), nullptr);
}

TEST_F(HitTest, PassesThroughHiddenTransparentAndNonInteractiveViews) {
    struct Case {
        const char* name;
        std::function<void(View&)> change;
    } cases[] = {
        {"hidden", [](View& v) { v.setHidden(true); }},
        {"transparent", [](View& v) { v.setAlpha(0.005); }},
        {"non-interactive", [](View& v) { v.setUserInteractionEnabled(false); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the whole tree so the previous case's change does not carry over.
        SetUp();
        c.change(*front);
        // With front passed over, the point falls through to back, which also covers (60, 60).
        EXPECT_EQ(hit({60, 60}), back.get());
        // The same on the container takes its whole subtree out: the window is hit.
        SetUp();
        c.change(*container);
        EXPECT_EQ(hit({60, 60}), window.get());
    }
    // Nearly transparent still counts.
    SetUp();
    // Only a very low alpha removes a view from hit testing: 0.005 does, 0.02 does not.
    front->setAlpha(0.02);
    EXPECT_EQ(hit({60, 60}), front.get());
}

TEST_F(HitTest, SubviewsOutsideTheirSuperviewAreNotHitEvenWithoutClipping) {
    // In container coordinates this covers 100..200, since back's origin is (10, 10).
    auto outside = std::make_shared<View>(Rect{90, 90, 100, 100});  // sticks out of `back`
    back->addSubview(outside);
    front->setHidden(true);
    EXPECT_FALSE(back->clipsToBounds());
    EXPECT_EQ(hit({105, 105}), outside.get());  // inside both
    // (180, 180) is inside outside but beyond back's 10..110, so the search never descends into
    // outside.
    EXPECT_EQ(hit({180, 180}), container.get());  // only inside `outside`: not hit
    back->setClipsToBounds(true);
    // Clipping changes nothing here: the point inside both still hits outside.
    EXPECT_EQ(hit({105, 105}), outside.get());
}

TEST_F(HitTest, FollowsTransformsAndBoundsOrigin) {
    // Half of 100×100 about front's centre (100, 100) is 50×50.
    front->setTransform(AffineTransform::scale(0.5, 0.5));  // now covers 75..125
    EXPECT_EQ(hit({60, 60}), back.get());
    EXPECT_EQ(hit({80, 80}), front.get());
    // A bounds origin of (100, 0) maps window point (10, 20) to (110, 20) in container content,
    // where the test expects no subview to be hit.
    container->setBounds({100, 0, 200, 200});  // content scrolled left by 100
    EXPECT_EQ(hit({10, 20}), container.get());
    back->setFrame({110, 10, 50, 50});
    // back now spans 110..160 in content, and (20, 20) maps to (120, 20) inside it.
    EXPECT_EQ(hit({20, 20}), back.get());
}

TEST_F(HitTest, OverriddenPointInsideEnlargesTheTarget) {
    struct Generous : View {
        using View::View;
        // Grows the hit area by 20 on every side, so local (-5, -5) counts as inside.
        bool pointInside(Point p, const Event*) const override { return bounds().insetBy(-20, -20).contains(p); }
    };
    auto g = std::make_shared<Generous>(Rect{150, 150, 20, 20});
    container->addSubview(g);
    // (145, 145) is 5 points above and left of g's frame, at local (-5, -5).
    EXPECT_EQ(hit({145, 145}), g.get());
}

TEST(ViewHierarchy, InsertReorderAndRemove) {
    auto root = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto a = std::make_shared<View>(), b = std::make_shared<View>(), c = std::make_shared<View>();
    root->addSubview(a);
    root->addSubview(c);
    // Order becomes a, b, c.
    root->insertSubviewBelow(b, c.get());
    ASSERT_EQ(root->subviews().size(), 3u);
    EXPECT_EQ(root->subviews()[1], b);
    // Re-inserting a view already in the list moves it: b, c, a.
    root->insertSubviewAbove(a, c.get());  // move a to the top
    EXPECT_EQ(root->subviews()[2], a);
    root->sendSubviewToBack(a.get());
    EXPECT_EQ(root->subviews()[0], a);
    // Order becomes c, a, b.
    root->insertSubview(c, 0);
    EXPECT_EQ(root->subviews()[0], c);
    b->setTag(7);
    EXPECT_EQ(root->viewWithTag(7), b.get());
    // Moving a view to another superview takes it from the first.
    auto other = std::make_shared<View>();
    other->addSubview(b);
    EXPECT_EQ(root->subviews().size(), 2u);
    EXPECT_EQ(b->superview(), other.get());
    // An ancestor cannot become a subview.
    b->addSubview(other);
    EXPECT_EQ(other->superview(), nullptr);
    b->removeFromSuperview();
    EXPECT_EQ(b->superview(), nullptr);
    EXPECT_TRUE(other->subviews().empty());
}

TEST(ViewHierarchy, WindowCallbacksFollowTheTree) {
    struct Watcher : View {
        std::vector<std::string> calls;
        void willMoveToWindow(Window* w) override { calls.push_back(w ? "will:window" : "will:none"); }
        void didMoveToWindow() override { calls.push_back(window() ? "did:window" : "did:none"); }
    };
    auto window = std::make_shared<Window>(Rect{0, 0, 10, 10});
    auto parent = std::make_shared<View>();
    auto child = std::make_shared<Watcher>();
    parent->addSubview(child);
    // No callbacks while the tree has no window.
    EXPECT_TRUE(child->calls.empty());
    // Attaching the ancestor still notifies the descendant, once before and once after.
    window->addSubview(parent);
    EXPECT_EQ(child->calls, (std::vector<std::string>{"will:window", "did:window"}));
    EXPECT_EQ(child->window(), window.get());
    parent->removeFromSuperview();
    EXPECT_EQ(child->calls.back(), "did:none");
    EXPECT_EQ(child->window(), nullptr);
}

TEST(ViewLayout, AutoresizingDistributesSizeChanges) {
    auto root = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto stretch = std::make_shared<View>(Rect{10, 10, 80, 20});
    stretch->setAutoresizingMask(FlexibleWidth);
    auto pinnedRight = std::make_shared<View>(Rect{70, 50, 20, 20});
    pinnedRight->setAutoresizingMask(FlexibleLeftMargin | FlexibleTopMargin);
    auto fixed = std::make_shared<View>(Rect{0, 80, 10, 10});
    root->addSubview(stretch);
    root->addSubview(pinnedRight);
    root->addSubview(fixed);
    // The root grows by 100 in width and 50 in height.
    root->setFrame({0, 0, 200, 150});
    // The only flexible width takes all 100 extra points: 80 → 180.
    EXPECT_EQ(stretch->frame(), (Rect{10, 10, 180, 20}));
    // Flexible left and top margins take the growth, pinning right and bottom: x 70 → 170, y 50 →
    // 100.
    EXPECT_EQ(pinnedRight->frame(), (Rect{170, 100, 20, 20}));
    EXPECT_EQ(fixed->frame(), (Rect{0, 80, 10, 10}));
}

TEST(ViewLayout, LayoutSubviewsRunsOnceAfterChangesUntilAskedAgain) {
    struct Counting : View {
        int layouts = 0;
        void layoutSubviews() override { ++layouts; }
    };
    auto v = std::make_shared<Counting>();
    v->layoutIfNeeded();
    // A new view starts needing layout, so the first call runs it.
    EXPECT_EQ(v->layouts, 1);
    v->layoutIfNeeded();
    // Nothing changed since, so the second call does nothing.
    EXPECT_EQ(v->layouts, 1);
    v->setFrame({0, 0, 50, 50});  // size change
    v->layoutIfNeeded();
    EXPECT_EQ(v->layouts, 2);
    v->setCenter({100, 100});  // a move needs no layout
    v->layoutIfNeeded();
    EXPECT_EQ(v->layouts, 2);
    v->addSubview(std::make_shared<View>());
    v->layoutIfNeeded();
    EXPECT_EQ(v->layouts, 3);
}

TEST(ViewObservation, FrameChangesAreObservable) {
    auto v = std::make_shared<View>(Rect{0, 0, 10, 10});
    int changes = 0;
    fnd::Value last;
    auto token = v->observe("frame", fnd::ObservingOptions::New, [&](const fnd::KeyValueChange& c) {
        ++changes;
        last = c.newValue;
    });
    // First announcement.
    v->setFrame({5, 5, 20, 20});
    v->setFrame({5, 5, 20, 20});  // unchanged: no announcement
    // Moving the centre changes the frame too: x = 50 − 20/2 = 40, the second announcement.
    v->setCenter({50, 50});
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(last["x"].doubleValue(), 40.0);
}

}  // namespace
}  // namespace ui
