/*
 * Holds the main screen's size in points and its scale. Both are read once from an environment
 * variable and can be changed by configure, and every change updates the device orientation from
 * the aspect.
 */
#include "platform/ui/Screen.h"

#include <cstdio>
#include <cstdlib>

#include "platform/foundation/DeviceOrientation.h"

namespace ui {

Screen& Screen::main() {
    static Screen& screen = *new Screen;
    return screen;
}

Screen::Screen() {
    if (const char* env = std::getenv("LARKSPAN_SCREEN"); env && *env) {
        double w = 0, h = 0, s = 0;
        // The format is WxH@S: "1280x800@2" sets the size and scale, and "1280x800" sets the size
        // only. Out-of-range parts are ignored.
        int n = std::sscanf(env, "%lfx%lf@%lf", &w, &h, &s);
        if (n >= 2 && w >= 1 && h >= 1 && w <= 16384 && h <= 16384) size_ = {w, h};
        if (n == 3 && s >= 1 && s <= 4) {
            scale_ = s;
            scaleFromEnv_ = true;
        }
    }
    fnd::DeviceOrientation::shared().updateForAspect(size_.width, size_.height);
}

void Screen::configure(Size pointSize, double scale) {
    if (pointSize.width >= 1 && pointSize.height >= 1) size_ = pointSize;
    if (scale >= 1) scale_ = scale;
    // A desktop's orientation is its screen's aspect.
    fnd::DeviceOrientation::shared().updateForAspect(size_.width, size_.height);
}

}  // namespace ui
