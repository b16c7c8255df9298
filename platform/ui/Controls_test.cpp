/*
 * Tests controls, scroll views and accessibility by driving an InputSimulator on a virtual clock
 * against a fresh visible 500 x 500 window. record attaches a target that appends a name to `log`,
 * so tests compare the exact order of events. The Scrolling fixture adds a 200 x 200 scroll view
 * holding 1000 points of content, which leaves 800 points to scroll. Tests separate their gestures
 * with input.wait so each one starts at a later virtual time.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dispatch/VirtualClock.h"
#include "platform/ui/Accessibility.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/InputSimulator.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressView.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TapGestureRecognizer.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/Window.h"

namespace ui {
namespace {

class Controls : public ::testing::Test {
protected:
    void SetUp() override {
        window = std::make_shared<Window>(Rect{0, 0, 500, 500});
        window->setHidden(false);
    }
    // Clears the shared dispatcher, so a touch left over from one test cannot reach the next
    // test's window.
    void TearDown() override { TouchDispatcher::shared().reset(); }
    void record(Control& c, unsigned events, const std::string& name) {
        // `name` is captured by value and the target id is dropped, so the target lasts as long as
        // the control.
        c.addTarget(events, [this, name](Control&) { log.push_back(name); });
    }
    dispatch::VirtualClock clock;
    InputSimulator input{&clock};
    std::shared_ptr<Window> window;
    std::vector<std::string> log;
};

TEST_F(Controls, ButtonSendsTouchEventsAndHighlightsWhileInside) {
    auto button = std::make_shared<Button>(Rect{100, 100, 80, 40});
    window->addSubview(button);
    record(*button, TouchDown, "down");
    record(*button, TouchUpInside, "up-inside");
    record(*button, TouchUpOutside, "up-outside");
    record(*button, TouchDragExit, "exit");
    record(*button, TouchDragEnter, "enter");

    // The button covers x 100 to 180 and y 100 to 140, so (140, 120) is its centre.
    input.touchDown({140, 120});
    EXPECT_TRUE(button->isHighlighted());
    input.touchUp({140, 120});
    EXPECT_FALSE(button->isHighlighted());
    EXPECT_EQ(log, (std::vector<std::string>{"down", "up-inside"}));

    // Dragging beyond the 70-point slop and back.
    log.clear();
    input.wait(1);
    input.touchDown({140, 120});
    input.touchMove({140, 200});  // still within 70 of the bottom edge (140)
    EXPECT_TRUE(button->isHighlighted());
    // The slop reaches y 210 (140 + 70), so y 260 is outside: highlight goes off and "exit" is
    // logged.
    input.touchMove({140, 260});
    EXPECT_FALSE(button->isHighlighted());
    // Coming back inside logs "enter"; y 300 is outside again ("exit"), so lifting there sends
    // TouchUpOutside.
    input.touchMove({140, 130});
    input.touchMove({140, 300});
    input.touchUp({140, 300});
    EXPECT_EQ(log, (std::vector<std::string>{"down", "exit", "enter", "exit", "up-outside"}));

    // Disabled: nothing.
    log.clear();
    button->setEnabled(false);
    input.wait(1);
    // A disabled control claims no touch, so the tap produces no event.
    input.tap({140, 120});
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(button->accessibilityTraits() & TraitNotEnabled);
}

TEST_F(Controls, ButtonStateValuesFallBackAndLayOut) {
    auto button = std::make_shared<Button>(Rect{0, 0, 100, 40});
    auto normal = Image::blank(20, 20), selected = Image::blank(10, 10);
    button->setTitle("Play");
    button->setImage(normal);
    button->setImage(selected, StateSelected);
    button->setTitle("Pressed", StateHighlighted);
    EXPECT_EQ(button->currentTitle(), "Play");
    EXPECT_EQ(button->currentImage(), normal);
    button->setSelected(true);
    EXPECT_EQ(button->currentImage(), selected);
    button->setHighlighted(true);  // selected + highlighted: falls back to selected
    EXPECT_EQ(button->currentImage(), selected);
    EXPECT_EQ(button->currentTitle(), "Play");
    button->setSelected(false);
    // With selection cleared only the highlighted flag is left, so the title set for
    // StateHighlighted now shows.
    EXPECT_EQ(button->currentTitle(), "Pressed");
    button->setHighlighted(false);
    button->layoutIfNeeded();
    // Image left of the title, the pair centred.
    Rect img = button->imageView().frame(), title = button->titleLabel().frame();
    EXPECT_EQ(img.size, (Size{20, 20}));
    EXPECT_NEAR(img.maxX(), title.minX(), 1e-9);
    // The left margin of the image equals the right margin of the title, which is what centring
    // the pair means.
    EXPECT_NEAR(img.minX() - 0, 100 - title.maxX(), 1e-9);
    EXPECT_EQ(button->accessibilityLabel(), "Play");
    EXPECT_TRUE(button->accessibilityTraits() & TraitButton);

    // A subclass can place its image itself.
    struct Scaled : Button {
        using Button::Button;
        // Centres the image at half size. For 38 x 38 content and a 20 x 20 image, the origin is
        // round((38 - 10) / 2) = 14 with size 10, as checked below.
        Rect imageRectForContentRect(const Rect& c) const override {
            Size s = currentImage()->size();
            return {std::round((c.width() - s.width / 2) / 2), std::round((c.height() - s.height / 2) / 2),
                    s.width / 2, s.height / 2};
        }
    };
    auto scaled = std::make_shared<Scaled>(Rect{0, 0, 38, 38});
    scaled->setImage(Image::blank(20, 20));
    scaled->layoutIfNeeded();
    EXPECT_EQ(scaled->imageView().frame(), (Rect{14, 14, 10, 10}));
}

TEST_F(Controls, TapRecognizerOnAnAncestorYieldsToAButton) {
    auto container = std::make_shared<View>(Rect{0, 0, 300, 300});
    window->addSubview(container);
    auto button = std::make_shared<Button>(Rect{10, 10, 50, 50});
    container->addSubview(button);
    record(*button, TouchUpInside, "button");
    auto tap = std::make_shared<TapGestureRecognizer>([this](GestureRecognizer&) { log.push_back("tap"); });
    container->addGestureRecognizer(tap);
    // (30, 30) lies inside the button (10 to 60), so the container's tap recognizer yields and
    // only the button logs.
    input.tap({30, 30});
    EXPECT_EQ(log, (std::vector<std::string>{"button"}));
    input.wait(1);
    // (200, 200) is outside the button, so no control is involved and the recognizer fires.
    input.tap({200, 200});
    EXPECT_EQ(log.back(), "tap");
}

TEST_F(Controls, SwitchTogglesOnTapAndNotOnSetOn) {
    auto sw = std::make_shared<Switch>(Point{10, 10});
    window->addSubview(sw);
    EXPECT_EQ(sw->frame().size, Switch::kSize);
    int changes = 0;
    sw->addTarget(ValueChanged, [&](Control&) { ++changes; });
    input.tap(*sw);
    EXPECT_TRUE(sw->isOn());
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(sw->accessibilityValue(), "1");
    // Setting the value in code sends no ValueChanged; only a user toggle counts.
    sw->setOn(false);
    EXPECT_EQ(changes, 1);
    input.wait(1);
    input.touchDown(InputSimulator::centerOf(*sw));
    // (300, 300) is far past the 70-point slop, so the touch ends outside and the switch does not
    // toggle.
    input.touchUp({300, 300});  // lifted far away: no toggle
    EXPECT_FALSE(sw->isOn());
    EXPECT_TRUE(sw->accessibilityActivate());
    EXPECT_TRUE(sw->isOn());
    EXPECT_EQ(changes, 2);
}

TEST_F(Controls, SliderFollowsTheThumbOnly) {
    // Dragging 100 of the 200 points of travel moves the value from 0 to 0.5.
    auto slider = std::make_shared<Slider>(Rect{100, 100, 228, 31});  // 200 points of travel
    window->addSubview(slider);
    std::vector<double> values;
    slider->addTarget(ValueChanged, [&](Control& c) { values.push_back(static_cast<Slider&>(c).value()); });
    Point thumb = slider->convertPointTo(slider->thumbRect().center(), nullptr);
    // Four move steps while continuous give four ValueChanged events.
    input.drag(thumb, {thumb.x + 100, thumb.y}, 0.2, 4);
    EXPECT_NEAR(slider->value(), 0.5, 1e-9);
    EXPECT_EQ(values.size(), 4u);  // continuous
    // A touch away from the thumb does nothing.
    values.clear();
    input.wait(1);
    // This drag does not start on the thumb, so the slider neither moves nor sends events.
    input.drag({310, 115}, {320, 115}, 0.1, 2);
    EXPECT_NEAR(slider->value(), 0.5, 1e-9);
    EXPECT_TRUE(values.empty());
    // Not continuous: one event on release; the value clamps at the end of the track.
    slider->setContinuous(false);
    thumb = slider->convertPointTo(slider->thumbRect().center(), nullptr);
    input.wait(1);
    // Dragging 300 points would overshoot the track, so the value clamps at 1.0; with continuous
    // off, a single event comes on release.
    input.drag(thumb, {thumb.x + 300, thumb.y}, 0.2, 4);
    EXPECT_EQ(values, (std::vector<double>{1.0}));
    // One decrement steps 1.0 down to 0.9, which is reported as "90%".
    slider->accessibilityDecrement();
    EXPECT_NEAR(slider->value(), 0.9, 1e-9);
    EXPECT_EQ(slider->accessibilityValue(), "90%");
    EXPECT_TRUE(slider->accessibilityTraits() & TraitAdjustable);
}

TEST_F(Controls, ProgressViewFillsItsFraction) {
    auto p = std::make_shared<ProgressView>(Rect{0, 0, 200, 4});
    p->setProgress(0.25);
    p->layoutIfNeeded();
    // 0.25 of the 200-point width gives a 50-point fill.
    EXPECT_EQ(p->subviews().front()->frame(), (Rect{0, 0, 50, 4}));
    // Progress is clamped, so 7 is stored as 1.0.
    p->setProgress(7);
    EXPECT_EQ(p->progress(), 1.0);
    EXPECT_EQ(p->accessibilityValue(), "100%");
}

TEST_F(Controls, LabelMeasuresItsText) {
    auto label = std::make_shared<Label>(Rect{0, 0, 100, 30});
    label->setText("Speed");
    Size s = label->sizeThatFits({0, 0});
    EXPECT_GT(s.width, 20);
    EXPECT_NEAR(s.height, std::ceil(label->font().lineHeight()), 1);
    EXPECT_EQ(label->accessibilityLabel(), "Speed");
    label->setAccessibilityLabel("Playback speed");
    EXPECT_EQ(label->accessibilityLabel(), "Playback speed");
    EXPECT_FALSE(label->isUserInteractionEnabled());
    // Zero lines means no line limit, so the text wraps at a 60-point width to more than two
    // lines.
    label->setNumberOfLines(0);
    label->setText("one two three four five six");
    EXPECT_GT(label->sizeThatFits({60, 0}).height, 2 * s.height);
}

TEST_F(Controls, ImageViewContentModes) {
    Rect b{0, 0, 100, 50};
    Size img{20, 20};
    struct Case {
        ContentMode mode;
        Rect expected;
    } cases[] = {
        {ContentMode::ScaleToFill, {0, 0, 100, 50}},   {ContentMode::ScaleAspectFit, {25, 0, 50, 50}},
        {ContentMode::ScaleAspectFill, {0, -25, 100, 100}}, {ContentMode::Center, {40, 15, 20, 20}},
        {ContentMode::TopLeft, {0, 0, 20, 20}},        {ContentMode::BottomRight, {80, 30, 20, 20}},
        {ContentMode::Left, {0, 15, 20, 20}},
    };
    for (const Case& c : cases) EXPECT_EQ(ImageView::rectForContentMode(c.mode, img, b), c.expected);
    // A 30 x 10 pixel image at scale 2 sizes the view to 15 x 5 points.
    auto iv = std::make_shared<ImageView>(Image::blank(30, 10, 2));
    EXPECT_EQ(iv->frame(), (Rect{0, 0, 15, 5}));
    EXPECT_FALSE(iv->isUserInteractionEnabled());
}

class Scrolling : public Controls {
protected:
    void SetUp() override {
        Controls::SetUp();
        scroll = std::make_shared<ScrollView>(Rect{0, 0, 200, 200});
        scroll->setContentSize({200, 1000});
        window->addSubview(scroll);
        content = std::make_shared<View>(Rect{0, 0, 200, 1000});
        scroll->addSubview(content);
    }
    std::shared_ptr<ScrollView> scroll;
    std::shared_ptr<View> content;
};

TEST_F(Scrolling, DragMovesContentAndStopsAtTheEnds) {
    // 100 points in 10 steps is 10 points a step; the 0.3 s rest before lifting removes the
    // velocity, so nothing coasts.
    input.drag({100, 150}, {100, 50}, 0.5, 10, 0.3);  // slow, then rest: no coasting
    // Began at the second step (20 points in, past the 10-point threshold): the content
    // moved by the rest of the way.
    EXPECT_NEAR(scroll->contentOffset().y, 80, 1e-6);
    EXPECT_FALSE(scroll->isDecelerating());
    input.wait(1);
    // Dragging 140 points down from offset 80 would pass the top, so the offset stops at 0.
    input.drag({100, 50}, {100, 190}, 0.5, 10, 0.3);
    EXPECT_EQ(scroll->contentOffset().y, 0);  // clamped at the top
    EXPECT_EQ(scroll->contentOffset().x, 0);  // no horizontal room: x never moves
    scroll->setContentOffset({0, 5000});
    // The offset is clamped to 1000 - 200 = 800.
    EXPECT_EQ(scroll->contentOffset().y, 800);
}

TEST_F(Scrolling, FlickCoastsAndSlowsDown) {
    struct Delegate : ScrollViewDelegate {
        int scrolls = 0;
        bool ended = false;
        void didScroll(ScrollView&) override { ++scrolls; }
        void didEndDecelerating(ScrollView&) override { ended = true; }
    };
    auto d = std::make_shared<Delegate>();
    scroll->setDelegate(d);
    // 100 points in 0.1 s is 1000 points per second, released while still moving.
    input.drag({100, 180}, {100, 80}, 0.1, 5);  // 1000 points per second upward
    double atRelease = scroll->contentOffset().y;
    EXPECT_TRUE(scroll->isDecelerating());
    input.wait(0.1);
    double after = scroll->contentOffset().y;
    // More than 50 points in the next 0.1 s shows the view still coasting after release.
    EXPECT_GT(after, atRelease + 50);
    input.wait(5);
    EXPECT_TRUE(d->ended);
    EXPECT_FALSE(scroll->isDecelerating());
    // Total coast ≈ v · r / (1 − r) / 1000 per millisecond rate ≈ 500 points for 1000 pt/s.
    EXPECT_NEAR(scroll->contentOffset().y - atRelease, 500, 60);
    EXPECT_GT(d->scrolls, 20);
}

TEST_F(Scrolling, ContentTouchesAreDelayedAndTakenByADrag) {
    std::vector<std::string> seen;
    struct Recorder : View {
        std::vector<std::string>* seen;
        void touchesBegan(const TouchSet&, const Event&) override { seen->push_back("began"); }
        void touchesEnded(const TouchSet&, const Event&) override { seen->push_back("ended"); }
        void touchesCancelled(const TouchSet&, const Event&) override { seen->push_back("cancelled"); }
    };
    auto rec = std::make_shared<Recorder>();
    rec->seen = &seen;
    rec->setFrame({0, 0, 200, 1000});
    scroll->addSubview(rec);
    // A quick drag: the content never hears of it.
    input.drag({100, 150}, {100, 100}, 0.1, 5);
    EXPECT_TRUE(seen.empty());
    // A tap: delivered when the finger lifts (before the delay ran out).
    input.wait(5);
    input.tap({100, 100});
    EXPECT_EQ(seen, (std::vector<std::string>{"began", "ended"}));
    // A press that waits: content gets it, then a drag takes it back.
    seen.clear();
    input.wait(1);
    input.touchDown({100, 100});
    // After 0.2 s the delay has passed, so the content has received began.
    input.wait(0.2);
    EXPECT_EQ(seen, (std::vector<std::string>{"began"}));
    input.touchMove({100, 80});
    input.touchMove({100, 60});
    // Moving 40 points starts a scroll, which cancels the touch the content already holds.
    EXPECT_EQ(seen, (std::vector<std::string>{"began", "cancelled"}));
    input.touchUp({100, 60});
}

TEST_F(Scrolling, ButtonsKeepTheirTouchUnlessTheScrollViewAllowsCancelling) {
    auto button = std::make_shared<Button>(Rect{0, 0, 200, 100});
    scroll->addSubview(button);
    record(*button, TouchUpInside | TouchUpOutside | TouchCancel, "button");
    input.touchDown({100, 50});
    input.wait(0.2);  // the button has the touch
    input.touchMove({100, 20});
    input.touchMove({100, 0});
    input.touchUp({100, 0});
    EXPECT_EQ(scroll->contentOffset().y, 0);
    // The default scroll view leaves the button its touch, so the offset stays 0; the lift at y 0
    // is within the button's slop.
    EXPECT_EQ(log, (std::vector<std::string>{"button"}));  // touch up inside (within the slop)

    struct ButtonScroll : ScrollView {
        using ScrollView::ScrollView;
        bool touchesShouldCancelInContentView(View* v) override {
            // Returning true for buttons lets this scroll view cancel their touch and scroll
            // instead.
            return dynamic_cast<Button*>(v) != nullptr || ScrollView::touchesShouldCancelInContentView(v);
        }
    };
    auto other = std::make_shared<ButtonScroll>(Rect{250, 0, 200, 200});
    other->setContentSize({200, 1000});
    window->addSubview(other);
    auto b2 = std::make_shared<Button>(Rect{0, 0, 200, 100});
    other->addSubview(b2);
    log.clear();
    record(*b2, TouchUpInside | TouchCancel, "b2");
    input.wait(1);
    input.touchDown({350, 80});
    input.wait(0.2);
    input.touchMove({350, 60});
    input.touchMove({350, 40});
    input.touchUp({350, 40});
    EXPECT_GT(other->contentOffset().y, 0);
    // "b2" comes from TouchCancel: the drag scrolled the view and took the touch from the button.
    EXPECT_EQ(log, (std::vector<std::string>{"b2"}));  // its touch was cancelled
}

TEST_F(Scrolling, WheelScrollsTheScrollViewUnderThePointer) {
    // A 120-point wheel step scrolls by 120; the following -500 clamps at 0; (400, 400) is outside
    // the scroll view, so it is ignored.
    input.wheel({100, 100}, 0, 120);
    EXPECT_EQ(scroll->contentOffset().y, 120);
    input.wheel({100, 100}, 0, -500);
    EXPECT_EQ(scroll->contentOffset().y, 0);
    input.wheel({400, 400}, 0, 120);  // not over the scroll view
    EXPECT_EQ(scroll->contentOffset().y, 0);
}

TEST_F(Controls, AccessibilityFindsElementsAndKeysAdjustThem) {
    auto slider = std::make_shared<Slider>(Rect{10, 10, 228, 31});
    slider->setAccessibilityLabel("Volume");
    slider->setValue(0.5);
    auto button = std::make_shared<Button>(Rect{10, 60, 80, 40});
    button->setTitle("Loop");
    window->addSubview(slider);
    window->addSubview(button);
    int taps = 0;
    button->addTarget(TouchUpInside, [&](Control&) { ++taps; });
    EXPECT_EQ(Accessibility::findByLabel("Volume"), slider.get());
    EXPECT_EQ(Accessibility::findByLabel("Loop"), button.get());
    input.key(Key::Tab);  // focus the first element
    EXPECT_EQ(Accessibility::focusedElement(), slider.get());
    input.key(Key::Up);
    // The Up key increments the slider by 0.1, from 0.5 to 0.6.
    EXPECT_NEAR(slider->value(), 0.6, 1e-9);
    input.key(Key::Tab);
    EXPECT_EQ(Accessibility::focusedElement(), button.get());
    input.key(Key::Return);  // activates with a tap at its centre
    EXPECT_EQ(taps, 1);
    // Focus is global, so it is cleared to keep later tests from starting with an element focused.
    Accessibility::setFocusedElement(nullptr);
}

}  // namespace
}  // namespace ui
