/*
 * Reads the app's first non-panel window and the main screen to turn the panel with the interface
 * orientation and to tell whether the app fills the screen.
 */
#include "pavirel/controller/PVConnectionPanelScreen.h"

#include <numbers>

#include "pavirel/controller/PVConnectionPanelWindow.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

// Walks the windows in the order the application lists them; the first one that is not a panel
// window is returned.
ui::Window* PVConnectionPanelScreen::firstApplicationWindow() {
    for (ui::Window* w : ui::Application::shared().windows())
        if (!dynamic_cast<PVConnectionPanelWindow*>(w)) return w;
    return nullptr;
}

ui::AffineTransform PVConnectionPanelScreen::screenTransformForOrientation(int64_t orientation) {
    // Portrait and any orientation not listed keep angle 0, so the result only moves by the
    // computed offset, which is zero then.
    double angle = 0;
    switch (orientation) {
        case ui::InterfaceOrientationPortraitUpsideDown:
            angle = std::numbers::pi;
            break;
        case ui::InterfaceOrientationLandscapeLeft:
            angle = std::numbers::pi / 2;
            break;
        case ui::InterfaceOrientationLandscapeRight:
            angle = -std::numbers::pi / 2;
            break;
        default:
            break;
    }
    // The screen's coordinate space and its fixed one coincide here (no rotation of the
    // display), so the window's bounds are taken as they are.
    ui::Window* first = firstApplicationWindow();
    const ui::Rect R = first ? first->bounds() : ui::Screen::main().bounds();
    const double cx = R.midX(), cy = R.midY();
    const ui::AffineTransform T =
        ui::AffineTransform::translation(cx, cy).rotated(angle).translated(-cx, -cy);
    const ui::Rect Rp = T.apply(R);
    // Swaps the move back to the centre for the centre minus the turned rect's origin, so the
    // turned rect starts at 0,0: 1024 by 768 turned by pi/2 has origin 128, -128, so the lead move
    // is 384, 512.
    return ui::AffineTransform::translation(cx - Rp.x(), cy - Rp.y()).rotated(angle).translated(-cx, -cy);
}

bool PVConnectionPanelScreen::applicationIsRunningInSplitView() {
    ui::Window* first = firstApplicationWindow();
    // Exact equality only: any frame unlike the screen bounds counts, and no window gives false.
    return first && !(first->frame() == ui::Screen::main().bounds());
}
