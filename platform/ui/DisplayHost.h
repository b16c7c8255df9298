#pragma once
// ui::DisplayHost — the desktop side of the screen: one SDL window showing the composited
// screen, and the source of input for the main run loop. The mouse is one finger (held
// button = touch, tracked outside the window while pressed), the wheel scrolls, keys are
// keys; focus, minimise and close drive the application's state. The window is resizable:
// a new size reaches the app as a screen size transition (every window's root controller
// hears of it, windows that filled the screen take the new size and are drawn again).
//
// open() returns nullptr when there is no display to open a window on: SDL_VIDEODRIVER
// set to "offscreen" or "dummy", no DISPLAY/WAYLAND_DISPLAY, or SDL failing to start. The
// application then renders offscreen only.

#include <memory>
#include <string>

#include "platform/dispatch/EventSource.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo_surface cairo_surface_t;
struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace ui {

class DisplayHost : public dispatch::EventSource {
public:
    static std::shared_ptr<DisplayHost> open(const std::string& title);
    ~DisplayHost() override;

    // Shows the screen's pixels (a Cairo image surface of the screen's pixel size).
    void present(cairo_surface_t* screen);
    void setTitle(const std::string& title);
    void setScreenSaverEnabled(bool on);
    // Whether the display lets the screen saver run (it does until told otherwise).
    static bool screenSaverEnabled();
    // The smallest screen (points) the user may resize the window to: kept for windows
    // opened later and applied to the application's open one.
    static void setMinimumScreenSize(Size points);
    static Size minimumScreenSize();
    // Brings the window to the front (restoring it when minimised), e.g. when another
    // launch handed this instance something to open.
    void raise();
    uint32_t windowId() const;
    // The window-system's id of the window (the X11 window), 0 when not known.
    uint64_t nativeWindowHandle() const;

    // dispatch::EventSource
    bool dispatchPending() override;
    int fd() const override { return fd_; }
    // With the X connection's descriptor the window's events wake the loop; the slow poll
    // only catches what SDL queues by itself (device changes), so an idle window costs
    // four wake-ups a second. Without one, the loop polls.
    double maxWait() const override { return fd_ >= 0 ? 0.25 : 0.01; }

    // Screen points of a window position (SDL window coordinates).
    Point toScreenPoints(double x, double y) const;

private:
    DisplayHost() = default;
    void handle(const SDL_Event& e);
    void windowResized();
    void applyMinimumSize();
    SDL_Window* window_ = nullptr;
    SDL_Renderer* renderer_ = nullptr;
    SDL_Texture* texture_ = nullptr;
    int textureWidth_ = 0, textureHeight_ = 0;
    int fd_ = -1;
    bool pressed_ = false;
};

}  // namespace ui
