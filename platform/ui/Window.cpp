/*
 * Creates windows hidden and registers them with the Application, which hands out stacking order
 * numbers and holds the key window.
 */
#include "platform/ui/Window.h"

#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"

namespace ui {

Window::Window() : Window(Screen::main().bounds()) {}

Window::Window(const Rect& frame) : View(frame) {
    isWindow_ = true;
    setHidden(true);
    registerWithApplication();
}

// Unregisters, so the application drops the window from its list.
Window::~Window() { Application::shared().windowDestroyed(this); }

void Window::registerWithApplication() {
    order_ = Application::shared().nextWindowOrder();
    Application::shared().windowCreated(this);
}

void Window::setLevel(double level) {
    if (level == level_) return;
    level_ = level;
    setNeedsComposite();
}

void Window::orderFront() {
    // A fresh order number puts the window in front of the windows of its level that were ordered
    // before it.
    order_ = Application::shared().nextWindowOrder();
    setNeedsComposite();
}

void Window::makeKeyAndVisible() {
    setHidden(false);
    orderFront();
    makeKeyWindow();
}

void Window::makeKeyWindow() {
    // A window that is already key does nothing; otherwise becomeKeyWindow decides, and an
    // override may pick another window.
    if (isKeyWindow()) return;
    becomeKeyWindow();
}

bool Window::isKeyWindow() const { return Application::shared().keyWindow() == this; }

void Window::becomeKeyWindow() { Application::shared().setKeyWindow(this); }

Responder* Window::nextResponder() const { return &Application::shared(); }

}  // namespace ui
