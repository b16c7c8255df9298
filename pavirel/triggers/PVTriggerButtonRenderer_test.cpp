// Button triggers on panel buttons: icon sizes, tint, state looks and the icon cache.
#include "pavirel/triggers/PVTriggerButtonRenderer.h"

#include <gtest/gtest.h>

#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "pavirel/types/testing/PeerRecords.h"
#include "platform/ui/BitmapContext.h"
#include "platform/ui/Screen.h"

namespace {

// An opaque black square of the given size in points (scale 1), with a transparent hole.
ui::ImagePtr shape(double w, double h) {
    // Scale 1 makes the source's pixels equal its points, so the scale of any rendered output
    // comes from the renderer.
    ui::BitmapContext c({w, h}, 1.0);
    c.setFillColor(ui::Color::black());
    c.fillRect({0, 0, w, h});
    // The hole is the top-left w/4 × h/4 points: for 20×20 it covers points 0–5, so at scale 2
    // pixel (2, 2) is inside it and (30, 30) is well outside.
    c.clearRect({0, 0, w / 4, h / 4});
    return c.makeImage();
}

class PVTriggerButtonRendererTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved = {ui::Screen::main().bounds().size, ui::Screen::main().scale()};
        // Scale 2 makes each rendered image report scale 2 and twice its points in pixels;
        // TearDown puts the saved bounds and scale back so other tests see the screen as it was.
        ui::Screen::main().configure({1024, 768}, 2.0);
    }
    void TearDown() override { ui::Screen::main().configure(saved.first, saved.second); }
    std::pair<ui::Size, double> saved;
    PVIconCache cache;
};

TEST_F(PVTriggerButtonRendererTest, IconSizes) {
    // The cases straddle the 120-point rule and the rounding: 200×100 quarters to 50×25, 120×120
    // only halves, 121×40 gives 30.25×10 rounded to 30×10, and 41×43 halves to 20.5×21.5, rounded
    // away from zero to 21×22.
    const struct {
        double w, h, expectedW, expectedH;
    } cases[] = {
        {200, 100, 50, 25}, {100, 100, 50, 50}, {120, 120, 60, 60}, {121, 40, 30, 10}, {41, 43, 21, 22}};
    for (const auto& c : cases) {
        // A fresh trigger per case; the shared cache keeps the cases apart because each shape()
        // call makes a new image, so a new key.
        PVButtonTrigger t;
        t.setIcon(shape(c.w, c.h));
        ui::Button button;
        PVTriggerButtonRenderer::configureTriggerButton(button, t, cache);
        ui::ImagePtr image = button.image(ui::StateNormal);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(image->size().width, c.expectedW) << c.w << "x" << c.h;
        EXPECT_EQ(image->size().height, c.expectedH) << c.w << "x" << c.h;
        EXPECT_EQ(image->scale(), 2.0);  // the main screen's
    }
}

TEST_F(PVTriggerButtonRendererTest, TintFillsTheShape) {
    ui::ImagePtr tinted =
        PVTriggerButtonRenderer::triggerImageFromImage(shape(20, 20), ui::Color::rgb255(0x5E, 0x90, 0x1B));
    ASSERT_NE(tinted, nullptr);
    // 20 points at the screen's scale 2.
    EXPECT_EQ(tinted->pixelWidth(), 40);
    const ui::Color inside = tinted->pixel(30, 30);
    EXPECT_NEAR(inside.r, 0x5E / 255.0, 0.01);
    EXPECT_NEAR(inside.g, 0x90 / 255.0, 0.01);
    EXPECT_NEAR(inside.b, 0x1B / 255.0, 0.01);
    EXPECT_NEAR(inside.a, 1.0, 0.01);
    EXPECT_EQ(tinted->pixel(2, 2).a, 0.0);  // the hole stays transparent
    // No colour: white 0.4.
    EXPECT_NEAR(PVTriggerButtonRenderer::triggerImageFromImage(shape(20, 20), std::nullopt)->pixel(30, 30).r,
                0.4, 0.01);
    EXPECT_EQ(PVTriggerButtonRenderer::triggerImageFromImage(nullptr, ui::Color::red()), nullptr);
}

TEST_F(PVTriggerButtonRendererTest, ResizeKeepsAnImageOfTheRightSize) {
    ui::ImagePtr icon = shape(30, 30);
    // The same size gives back the very same object, compared by pointer.
    EXPECT_EQ(PVTriggerButtonRenderer::imageWithImage(icon, {30, 30}), icon);
    // Unequal sides check that width and height are scaled separately.
    ui::ImagePtr smaller = PVTriggerButtonRenderer::imageWithImage(icon, {15, 10});
    EXPECT_EQ(smaller->size().width, 15);
    EXPECT_EQ(smaller->size().height, 10);
    EXPECT_EQ(PVTriggerButtonRenderer::imageWithImage(nullptr, {1, 1}), nullptr);
}

TEST_F(PVTriggerButtonRendererTest, StatesLook) {
    PVButtonTrigger t;
    t.setIcon(shape(40, 40));
    t.setTitle(std::optional<std::string>("Play"));
    t.setSelectedTitle(std::string("Pause"));
    t.setAlternateTitle(std::string("Armed"));
    // The alternate icon is twice the plain one, so the normal image's width tells which icon was
    // drawn: 20 points for the icon, 40 for the alternate.
    t.setAlternateIcon(shape(80, 80));
    ui::Button button;
    struct Case {
        PVTriggerState state;
        bool enableInHub;
        double alpha;
        bool enabled, selected;
        const char* label;
        double normalWidth;
    } cases[] = {
        {PVTriggerStateNormal, true, 1.0, true, false, "Play", 20},
        {PVTriggerStateSelected, true, 1.0, true, true, "Pause", 20},
        {PVTriggerStateInactive, true, 0.5, false, false, "Play", 20},
        {PVTriggerStateAlternate, true, 1.0, true, false, "Armed", 40},
        {PVTriggerStateNormal, false, 0.5, true, false, "Play", 20},
    };
    // The trigger and button are reused across cases, so each case sets every property it checks;
    // as a stack object, the trigger posts its raw address with each setState and
    // setEnableInPavirel call.
    for (const Case& c : cases) {
        t.setState(c.state);
        t.setEnableInPavirel(c.enableInHub);
        PVTriggerButtonRenderer::configureTriggerButton(button, t, cache);
        // The last case shows that not being enabled in the hub halves the alpha but leaves the
        // button enabled.
        EXPECT_EQ(button.alpha(), c.alpha) << c.state;
        EXPECT_EQ(button.isEnabled(), c.enabled) << c.state;
        EXPECT_EQ(button.isSelected(), c.selected) << c.state;
        EXPECT_EQ(button.accessibilityLabel(), c.label) << c.state;
        EXPECT_EQ(button.image(ui::StateNormal)->size().width, c.normalWidth) << c.state;
    }
    // The selected image is the icon (no selected icon) in the selected tint, black.
    ui::ImagePtr selected = button.image(ui::StateSelected);
    ASSERT_NE(selected, nullptr);
    EXPECT_EQ(button.image(ui::StateSelected | ui::StateHighlighted), selected);
    // After the loop the state is normal, so the selected image shares the 20-point target: 40
    // pixels wide, with (30, 30) outside the 10-pixel hole.
    EXPECT_NEAR(selected->pixel(30, 30).r, 0.0, 0.01);
    t.setState(PVTriggerStateAlternate);
    PVTriggerButtonRenderer::configureTriggerButton(button, t, cache);
    // The alternate image is 40 points, 80 pixels, so (60, 60) lies inside the shape.
    EXPECT_NEAR(button.image(ui::StateNormal)->pixel(60, 60).g, 0x90 / 255.0, 0.01);  // alternate tint
}

TEST_F(PVTriggerButtonRendererTest, CacheTellsImagesAndTintsApart) {
    // Two images with equal pixels but separate identities.
    ui::ImagePtr a = shape(40, 40), b = shape(40, 40);
    // Different tints or different images never share a key.
    const ui::Color one = ui::Color::rgb255(1, 0, 0), other = ui::Color::rgb255(0, 0, 0);
    // Without a size argument both keys use 0×0, so only image identity and tint bytes differ;
    // here the tints differ by one red byte.
    EXPECT_FALSE(PVTriggerButtonRenderer::iconCacheKeyForIcon(a, one) ==
                 PVTriggerButtonRenderer::iconCacheKeyForIcon(a, other));
    EXPECT_FALSE(PVTriggerButtonRenderer::iconCacheKeyForIcon(a, one) ==
                 PVTriggerButtonRenderer::iconCacheKeyForIcon(b, one));
    EXPECT_TRUE(PVTriggerButtonRenderer::iconCacheKeyForIcon(a, one) ==
                PVTriggerButtonRenderer::iconCacheKeyForIcon(a, one));

    PVButtonTrigger red, blue;
    red.setIcon(a);
    red.setColor(ui::Color::red());
    blue.setIcon(a);
    blue.setColor(ui::Color::blue());
    ui::Button first, second, again;
    PVTriggerButtonRenderer::configureTriggerButton(first, red, cache);
    PVTriggerButtonRenderer::configureTriggerButton(second, blue, cache);
    // Rendering red after blue must find red's entry, not blue's, since both use icon a at the
    // same target size.
    PVTriggerButtonRenderer::configureTriggerButton(again, red, cache);
    EXPECT_NE(first.image(ui::StateNormal), second.image(ui::StateNormal));
    EXPECT_EQ(first.image(ui::StateNormal), again.image(ui::StateNormal));  // from the cache
    EXPECT_NEAR(second.image(ui::StateNormal)->pixel(30, 30).b, 1.0, 0.01);
}

TEST_F(PVTriggerButtonRendererTest, PeerButtonWithoutItsIconShowsTheBlankTrigger) {
    // A peer button built from a test record without its icon; the test expects it drawn from the
    // app's "Blank-Trigger" image at half size.
    auto t = PVPeerTrigger::remoteTriggerWithPeer(nullptr, pvtest::buttonRecord(3, 1).data());
    auto& peerButton = dynamic_cast<PVPeerButtonTrigger&>(*t);
    ui::Button button;
    PVTriggerButtonRenderer::configureTriggerButton(button, peerButton, cache);
    ui::ImagePtr blank = ui::Image::named("Blank-Trigger");
    ASSERT_NE(blank, nullptr);
    ui::ImagePtr normal = button.image(ui::StateNormal);
    ASSERT_NE(normal, nullptr);
    EXPECT_EQ(normal->size().width, std::round(blank->size().width / 2));
    // The record leaves this peer trigger selected.
    EXPECT_TRUE(button.isSelected());
    EXPECT_EQ(button.alpha(), 0.5);  // not enabled in the hub until extra info arrives
}

}  // namespace
