#pragma once
// IconArt — the player's own control images, drawn from vector paths. The PNG files under
// resources/images are rendered from these drawings (1x and @2x) by the larkspan-icons
// program, so the bundle's images and this code never drift apart (a test compares
// them).

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/GraphicsContext.h"
#include "platform/ui/Image.h"

namespace icons {

struct Icon {
    std::string name;  // the bundle image name, e.g. "PlayButtonIcon"
    ui::Size size;     // points
    std::function<void(ui::GraphicsContext&, ui::Size)> draw;
};

// Every image the app draws for itself, in a fixed order.
const std::vector<Icon>& all();
const Icon* find(const std::string& name);
// The icon rendered at `scale` pixels per point (RGBA with alpha).
ui::ImagePtr render(const Icon& icon, double scale);
// File name of the icon at a scale: "<name>.png" or "<name>@2x.png".
std::string fileName(const Icon& icon, int scale);

}  // namespace icons
