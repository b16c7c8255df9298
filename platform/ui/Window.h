#pragma once
// ui::Window — the root of a view tree on the screen. Its frame is in screen coordinates;
// "window coordinates" are its bounds coordinates. Windows are stacked by level (normal,
// status bar, alert); within a level the most recently shown is in front. One window is
// the key window (it receives keys first). A window starts hidden; makeKeyAndVisible()
// shows it. The application lists every window alive, hidden or not (Application::windows()).

#include "platform/ui/View.h"

namespace ui {

inline constexpr double kWindowLevelNormal = 0;
inline constexpr double kWindowLevelStatusBar = 1000;
inline constexpr double kWindowLevelAlert = 2000;
// Posted on fnd::NotificationCenter::defaultCenter() with the window as object, after the
// key window changed: the new key window "became key", the previous one "resigned key".
inline constexpr const char* kWindowDidBecomeKeyNotification = "ui.WindowDidBecomeKey";
inline constexpr const char* kWindowDidResignKeyNotification = "ui.WindowDidResignKey";

class Window : public View {
public:
    // Fills the main screen.
    Window();
    explicit Window(const Rect& frame);
    ~Window() override;

    double level() const { return level_; }
    void setLevel(double level);

    // Shows the window in front of its level and makes it the key window.
    void makeKeyAndVisible();
    // Asks to make this the key window; becomeKeyWindow() decides.
    void makeKeyWindow();
    bool isKeyWindow() const;
    // Makes this window the application's key window. An override may pick another one.
    virtual void becomeKeyWindow();
    virtual void resignKeyWindow() {}

    Responder* nextResponder() const override;

    // What safeAreaInsets() answers for this window; zero unless set (tests).
    void setSafeAreaInsets(EdgeInsets insets) { safeArea_ = insets; }
    EdgeInsets windowSafeAreaInsets() const { return safeArea_; }

    Point convertPointToScreen(Point p) const { return transformToSuperview().apply(p); }
    Point convertPointFromScreen(Point p) const { return transformToSuperview().inverted().apply(p); }

    // Stacking order within the level (larger is in front); set when shown.
    uint64_t orderIndex() const { return order_; }
    void orderFront();

private:
    void registerWithApplication();
    double level_ = kWindowLevelNormal;
    uint64_t order_ = 0;
    EdgeInsets safeArea_;
};

}  // namespace ui
