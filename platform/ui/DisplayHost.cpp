/*
 * Runs the SDL window that shows the app's screen and feeds its input to the main run loop. open()
 * starts SDL video, picks the screen scale and refresh rate, and makes a hidden resizable window
 * and a renderer. It then applies the minimum size, shows the window and finds the X connection's
 * descriptor. present() copies each composited Cairo frame into a streaming texture.
 * dispatchPending() drains SDL's queue through handle(), which turns the left button into touch 0,
 * wheel and keys into application events, and window events into application state, redraws and
 * screen size transitions. The minimum screen size is one static value in points, turned into
 * pixels with the screen scale each time it is applied.
 */
#include "platform/ui/DisplayHost.h"

#include <SDL.h>
#include <cairo.h>
#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/TouchDispatcher.h"
#include "platform/ui/ViewController.h"

// Last: it pulls in Xlib, whose macros (None, Bool, Status) clash with our names.
#include <SDL_syswm.h>
#if defined(SDL_VIDEO_DRIVER_X11)
#include <X11/Xutil.h>
#endif

namespace ui {

namespace {

// An empty DISPLAY or WAYLAND_DISPLAY counts as unset. With neither set, or SDL told to draw
// offscreen or into nothing, no window is tried.
bool displayAvailable() {
    const char* driver = std::getenv("SDL_VIDEODRIVER");
    if (driver && (std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0)) return false;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// The X connection's descriptor, so the run loop can sleep until X events arrive. SDL
// loads Xlib itself; we look the function up in the copy SDL loaded rather than link it.
int x11Descriptor(SDL_Window* window) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return -1;
    // RTLD_NOLOAD gives a handle only when libX11 is already in the process, so this never loads
    // it. The dlclose below drops the extra reference dlopen took.
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return -1;
    using ConnectionNumber = int (*)(void*);
    auto fn = reinterpret_cast<ConnectionNumber>(dlsym(lib, "XConnectionNumber"));
    // Stays -1 when the symbol is missing or the window is not X11; the header's maxWait then
    // makes the loop poll every 10 ms.
    int fd = fn ? fn(info.info.x11.display) : -1;
    dlclose(lib);
    return fd;
}

// Sets the window's smallest size (pixels) in its X11 size hints, which a window manager
// holds it to. SDL's own call for this also raises the window above every other, so a
// player that set its minimum after its window came up would cover a window the user
// brought up meanwhile. False when the window is not an X11 window or Xlib is not loaded.
bool displayHostX11MinimumSize(SDL_Window* window, int width, int height) {
#if defined(SDL_VIDEO_DRIVER_X11)
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
    if (!lib) return false;
    auto alloc = reinterpret_cast<XSizeHints* (*)()>(dlsym(lib, "XAllocSizeHints"));
    auto get = reinterpret_cast<int (*)(::Display*, ::Window, XSizeHints*, long*)>(dlsym(lib, "XGetWMNormalHints"));
    auto set = reinterpret_cast<void (*)(::Display*, ::Window, XSizeHints*)>(dlsym(lib, "XSetWMNormalHints"));
    auto release = reinterpret_cast<int (*)(void*)>(dlsym(lib, "XFree"));
    auto flush = reinterpret_cast<int (*)(::Display*)>(dlsym(lib, "XFlush"));
    bool done = false;
    if (alloc && get && set && release && flush) {
        if (XSizeHints* hints = alloc()) {
            long supplied = 0;
            // When the window has no readable hints the struct's flags are cleared. Otherwise
            // hints already set, such as a maximum size, are kept and only the minimum is added.
            if (!get(info.info.x11.display, info.info.x11.window, hints, &supplied)) hints->flags = 0;
            hints->min_width = width;
            hints->min_height = height;
            hints->flags |= PMinSize;
            set(info.info.x11.display, info.info.x11.window, hints);
            release(hints);
            // Sends the request to the server now instead of whenever Xlib next flushes its
            // buffer.
            flush(info.info.x11.display);
            done = true;
        }
    }
    dlclose(lib);
    return done;
#else
    (void)window;
    (void)width;
    (void)height;
    return false;
#endif
}

// Keys without a mapping become Key::Other; Return and keypad Enter both give Key::Return.
Key keyFor(SDL_Keycode k) {
    switch (k) {
        case SDLK_UP: return Key::Up;
        case SDLK_DOWN: return Key::Down;
        case SDLK_LEFT: return Key::Left;
        case SDLK_RIGHT: return Key::Right;
        case SDLK_TAB: return Key::Tab;
        case SDLK_SPACE: return Key::Space;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return Key::Return;
        case SDLK_ESCAPE: return Key::Escape;
        case SDLK_BACKSPACE: return Key::Backspace;
        case SDLK_HOME: return Key::Home;
        case SDLK_END: return Key::End;
        case SDLK_F1: return Key::F1;
        case SDLK_AUDIOPLAY: return Key::MediaPlayPause;
        case SDLK_AUDIOSTOP: return Key::MediaStop;
        case SDLK_AUDIONEXT: return Key::MediaNext;
        case SDLK_AUDIOPREV: return Key::MediaPrevious;
        default: return Key::Other;
    }
}

// The smallest screen a window may be resized to (main thread).
Size& displayHostMinimumSize() {
    // One value for every host: 320x320 points until setMinimumScreenSize changes it.
    static Size size{320, 320};
    return size;
}

}  // namespace

std::shared_ptr<DisplayHost> DisplayHost::open(const std::string& title) {
    if (!displayAvailable()) return nullptr;
    // SDL keeps the screen on for every window unless told not to; here the screen saver
    // runs as usual and only the app's "keep the screen on" stops it.
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        fnd::logf(fnd::LogLevel::Warning, "ui: no display (%s); drawing offscreen", SDL_GetError());
        return nullptr;
    }
    Screen& screen = Screen::main();
    // With no scale from the environment, the scale is display 0's horizontal DPI over 96, rounded
    // and held to 1..3. For example, 144 dpi gives 1.5, which rounds to 2, and 120 dpi gives 1. A
    // failed DPI query keeps 1.
    if (!screen.scaleFromEnvironment()) {
        float ddpi = 0, hdpi = 0, vdpi = 0;
        double scale = 1;
        if (SDL_GetDisplayDPI(0, &ddpi, &hdpi, &vdpi) == 0 && hdpi > 0) scale = std::round(hdpi / 96.0);
        screen.configure(screen.bounds().size, std::clamp(scale, 1.0, 3.0));
    }
    SDL_DisplayMode mode;
    // SDL reports a refresh rate of 0 when it does not know it, so the screen's frame limit is
    // left alone then.
    if (SDL_GetDesktopDisplayMode(0, &mode) == 0 && mode.refresh_rate > 0)
        screen.setMaximumFramesPerSecond(mode.refresh_rate);

    std::shared_ptr<DisplayHost> host(new DisplayHost());
    // The window's pixel size is the screen's point bounds times the scale, rounded up: 375 points
    // at scale 2 makes 750 pixels.
    int pw = static_cast<int>(std::ceil(screen.bounds().width() * screen.scale()));
    int ph = static_cast<int>(std::ceil(screen.bounds().height() * screen.scale()));
    // Shown only once it can be drawn into: a renderer that needs other window flags (OpenGL's)
    // makes the window again, and a window shown before that would appear, vanish and
    // appear again, as another window of the X server.
    host->window_ = SDL_CreateWindow(title.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, pw, ph,
                                     SDL_WINDOW_HIDDEN | SDL_WINDOW_ALLOW_HIGHDPI | SDL_WINDOW_RESIZABLE);
    if (!host->window_) {
        fnd::logf(fnd::LogLevel::Warning, "ui: cannot open a window (%s); drawing offscreen", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return nullptr;
    }
    // Any driver with default flags first, then the software renderer. Without either, the host is
    // torn down and the app draws offscreen.
    host->renderer_ = SDL_CreateRenderer(host->window_, -1, 0);
    if (!host->renderer_) host->renderer_ = SDL_CreateRenderer(host->window_, -1, SDL_RENDERER_SOFTWARE);
    if (!host->renderer_) {
        fnd::logf(fnd::LogLevel::Warning, "ui: cannot draw into the window (%s); drawing offscreen", SDL_GetError());
        // Each failure path undoes what was made so far: the window is destroyed and the
        // SDL_InitSubSystem above is matched by SDL_QuitSubSystem.
        SDL_DestroyWindow(host->window_);
        host->window_ = nullptr;
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return nullptr;
    }
    // The minimum goes into the window's hints before it is shown, so the window manager has it
    // when the window first appears.
    host->applyMinimumSize();
    SDL_ShowWindow(host->window_);
    // Taken once the window exists; off X11 it stays -1.
    host->fd_ = x11Descriptor(host->window_);
    SDL_EventState(SDL_DROPFILE, SDL_DISABLE);
    return host;
}

// A press still held releases the mouse capture. The texture goes before the renderer it belongs
// to, and the renderer before the window. Only a host that got a window started the video
// subsystem, so only then is it quit.
DisplayHost::~DisplayHost() {
    if (pressed_) SDL_CaptureMouse(SDL_FALSE);
    if (texture_) SDL_DestroyTexture(texture_);
    if (renderer_) SDL_DestroyRenderer(renderer_);
    if (window_) {
        SDL_DestroyWindow(window_);
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }
}

uint32_t DisplayHost::windowId() const { return window_ ? SDL_GetWindowID(window_) : 0; }

uint64_t DisplayHost::nativeWindowHandle() const {
    if (!window_) return 0;
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window_, &info) || info.subsystem != SDL_SYSWM_X11) return 0;
    return static_cast<uint64_t>(info.info.x11.window);
}

void DisplayHost::setTitle(const std::string& title) {
    if (window_) SDL_SetWindowTitle(window_, title.c_str());
}

void DisplayHost::setScreenSaverEnabled(bool on) {
    if (on)
        SDL_EnableScreenSaver();
    else
        SDL_DisableScreenSaver();
}

bool DisplayHost::screenSaverEnabled() { return SDL_IsScreenSaverEnabled() == SDL_TRUE; }

void DisplayHost::setMinimumScreenSize(Size points) {
    displayHostMinimumSize() = points;
    // The new value also reaches the application's open window now; windows opened later get it in
    // open().
    if (DisplayHost* host = Application::shared().displayHost()) host->applyMinimumSize();
}

Size DisplayHost::minimumScreenSize() { return displayHostMinimumSize(); }

void DisplayHost::applyMinimumSize() {
    if (!window_) return;
    const double scale = Screen::main().scale();
    const Size points = displayHostMinimumSize();
    const int width = static_cast<int>(std::ceil(points.width * scale));
    const int height = static_cast<int>(std::ceil(points.height * scale));
    // SDL's own call, which also raises the window, is used only when the X11 hints could not be
    // set.
    if (!displayHostX11MinimumSize(window_, width, height)) SDL_SetWindowMinimumSize(window_, width, height);
}

void DisplayHost::raise() {
    if (!window_) return;
    if (SDL_GetWindowFlags(window_) & SDL_WINDOW_MINIMIZED) SDL_RestoreWindow(window_);
    SDL_RaiseWindow(window_);
}

void DisplayHost::windowResized() {
    // The window's pixels, in points: the screen the app lays out and draws.
    int pw = 0, ph = 0;
    // The renderer's output is the drawable's pixels, which on a high-DPI window can exceed the
    // window size; the window size is used only when that reads zero.
    if (renderer_) SDL_GetRendererOutputSize(renderer_, &pw, &ph);
    if (pw <= 0 || ph <= 0) SDL_GetWindowSize(window_, &pw, &ph);
    const double scale = Screen::main().scale();
    // Rounded down to whole points: 801x601 pixels at scale 2 give 400x300 points.
    const Size points{std::floor(pw / scale), std::floor(ph / scale)};
    // A size under one point, as a window shrunk to nothing reports, is ignored.
    if (points.width < 1 || points.height < 1) return;
    // Without a window manager nothing holds the window to its minimum: it is put back.
    const Size minimum = displayHostMinimumSize();
    // Too small a window is grown by the missing ratio on each short side. For example, a 600-wide
    // window showing 300 points against a 320 minimum becomes ceil(600*320/300) = 640 wide. The
    // max keeps a side that was large enough. The app's screen keeps its old size until a size at
    // or above the minimum arrives.
    if (points.width < minimum.width || points.height < minimum.height) {
        int ww = 0, wh = 0;
        SDL_GetWindowSize(window_, &ww, &wh);
        SDL_SetWindowSize(window_, std::max(ww, static_cast<int>(std::ceil(ww * minimum.width / points.width))),
                          std::max(wh, static_cast<int>(std::ceil(wh * minimum.height / points.height))));
        return;
    }
    // A transition only when the point size really changed; a redraw is asked for either way.
    if (points.width != Screen::main().bounds().width() || points.height != Screen::main().bounds().height()) {
        ViewController::transitionScreenToSize(points, false);
        fnd::logf(fnd::LogLevel::Notice, "ui: screen resized to %gx%g points", points.width, points.height);
    }
    Application::shared().setNeedsRender();
}

void DisplayHost::present(cairo_surface_t* screen) {
    if (!renderer_ || !screen) return;
    int w = cairo_image_surface_get_width(screen), h = cairo_image_surface_get_height(screen);
    // The texture is made again when the surface size changes. If making it fails, texture_ stays
    // null, so the next present tries again.
    if (!texture_ || w != textureWidth_ || h != textureHeight_) {
        if (texture_) SDL_DestroyTexture(texture_);
        // Assumes the surface is Cairo's 32-bit ARGB format, whose packed pixels this SDL format
        // matches.
        texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
        textureWidth_ = w;
        textureHeight_ = h;
        if (!texture_) return;
    }
    // Flushing puts Cairo's pending drawing into the surface's memory before SDL reads it.
    cairo_surface_flush(screen);
    // Cairo's stride is passed because its rows may be padded past width times four bytes.
    SDL_UpdateTexture(texture_, nullptr, cairo_image_surface_get_data(screen), cairo_image_surface_get_stride(screen));
    SDL_RenderClear(renderer_);
    // Null rectangles stretch the whole texture over the whole output.
    SDL_RenderCopy(renderer_, texture_, nullptr, nullptr);
    SDL_RenderPresent(renderer_);
    // Presenting may have read events off the connection into Xlib's queue, where the run
    // loop's poll cannot see them: have the loop look again.
    SDL_PumpEvents();
    // With no array and SDL_PEEKEVENT, SDL_PeepEvents only counts what is queued and leaves it
    // there for dispatchPending.
    if (SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) > 0)
        dispatch::RunLoop::main().wakeUp();
}

// Mouse positions are in window coordinates: scaled by drawable over window size to pixels, then
// divided by the screen scale. For example, with an 800-wide window, a 1600-pixel drawable and
// scale 2, x=100 gives 100 points. The max avoids dividing by zero.
Point DisplayHost::toScreenPoints(double x, double y) const {
    int ww = 1, wh = 1, dw = 1, dh = 1;
    SDL_GetWindowSize(window_, &ww, &wh);
    SDL_GetRendererOutputSize(renderer_, &dw, &dh);
    double scale = Screen::main().scale();
    return {x * dw / std::max(ww, 1) / scale, y * dh / std::max(wh, 1) / scale};
}

bool DisplayHost::dispatchPending() {
    SDL_Event e;
    bool any = false;
    // Empties SDL's whole queue; the result says whether anything was handled.
    while (SDL_PollEvent(&e)) {
        any = true;
        handle(e);
    }
    return any;
}

void DisplayHost::handle(const SDL_Event& e) {
    Application& app = Application::shared();
    TouchDispatcher& touches = TouchDispatcher::shared();
    double now = dispatch::Clock::now();
    switch (e.type) {
        case SDL_MOUSEBUTTONDOWN:
            // Only the left button makes a touch, and only one at a time. Capturing keeps motion
            // and the release coming when the pointer leaves the window mid-drag.
            if (e.button.button == SDL_BUTTON_LEFT && !pressed_) {
                pressed_ = true;
                SDL_CaptureMouse(SDL_TRUE);
                touches.touchBegan(0, toScreenPoints(e.button.x, e.button.y), now);
            }
            break;
        case SDL_MOUSEMOTION:
            // Motion without a press is dropped: there is no hover.
            if (pressed_) touches.touchMoved(0, toScreenPoints(e.motion.x, e.motion.y), now);
            break;
        case SDL_MOUSEBUTTONUP:
            if (e.button.button == SDL_BUTTON_LEFT && pressed_) {
                pressed_ = false;
                SDL_CaptureMouse(SDL_FALSE);
                touches.touchEnded(0, toScreenPoints(e.button.x, e.button.y), now);
            }
            break;
        case SDL_MOUSEWHEEL: {
            int mx = 0, my = 0;
            // The wheel event is placed at the pointer's current position.
            SDL_GetMouseState(&mx, &my);
            // One notch moves the content about two lines; wheel up shows what is above.
            constexpr double kPointsPerNotch = 40;
            // One notch up (preciseY = 1) gives dy = -40. A flipped wheel, as natural scrolling
            // reports, is negated back so the content moves the same way.
            double dx = e.wheel.preciseX * kPointsPerNotch, dy = -e.wheel.preciseY * kPointsPerNotch;
            if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) dx = -dx, dy = -dy;
            app.sendWheel(toScreenPoints(mx, my), dx, dy);
            break;
        }
        case SDL_KEYDOWN: {
            KeyEvent k;
            k.key = keyFor(e.key.keysym.sym);
            k.shift = (e.key.keysym.mod & KMOD_SHIFT) != 0;
            k.control = (e.key.keysym.mod & KMOD_CTRL) != 0;
            k.alt = (e.key.keysym.mod & KMOD_ALT) != 0;
            k.timestamp = now;
            // Text is given only for printable ASCII keycodes, 32 to 126. SDL's keycode is the
            // unshifted character, so Shift+A still gives "a".
            if (e.key.keysym.sym >= 32 && e.key.keysym.sym < 127) k.text = std::string(1, char(e.key.keysym.sym));
            app.sendKey(k);
            break;
        }
        case SDL_WINDOWEVENT:
            switch (e.window.event) {
                case SDL_WINDOWEVENT_FOCUS_GAINED:
                    // Focus does not bring a backgrounded app to Active, and losing focus only
                    // demotes an Active one.
                    if (app.state() != Application::State::Background) app.setState(Application::State::Active);
                    break;
                case SDL_WINDOWEVENT_FOCUS_LOST:
                    if (app.state() == Application::State::Active) app.setState(Application::State::Inactive);
                    break;
                case SDL_WINDOWEVENT_MINIMIZED:
                    // A press held while minimising is cancelled, since its release may never
                    // arrive.
                    if (pressed_) {
                        pressed_ = false;
                        SDL_CaptureMouse(SDL_FALSE);
                        touches.cancelAll(now);
                    }
                    app.setState(Application::State::Background);
                    break;
                case SDL_WINDOWEVENT_RESTORED:
                case SDL_WINDOWEVENT_SHOWN:
                    // Coming back from the background passes through Inactive, and reaches Active
                    // only when the window has input focus.
                    if (app.state() == Application::State::Background) {
                        app.setState(Application::State::Inactive);
                        if (SDL_GetWindowFlags(window_) & SDL_WINDOW_INPUT_FOCUS)
                            app.setState(Application::State::Active);
                    }
                    app.setNeedsRender();
                    break;
                case SDL_WINDOWEVENT_EXPOSED: app.setNeedsRender(); break;
                case SDL_WINDOWEVENT_SIZE_CHANGED: windowResized(); break;
                // Closing the window and SDL's quit both end the application.
                case SDL_WINDOWEVENT_CLOSE: app.terminate(); break;
                default: break;
            }
            break;
        case SDL_QUIT: app.terminate(); break;
        default: break;
    }
}

}  // namespace ui
