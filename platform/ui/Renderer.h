#pragma once
// ui::Renderer — puts view trees on pixels. Each frame it lays out what needs layout,
// redraws the views marked for display (their draw() output is cached per view), and
// composites every visible window back to front: background (rounded by the layer's
// corner radius), direct content, cached content, the layer's contents image and
// sublayers, then subviews (clipped when the layer masks to bounds), then the border;
// alpha below 1 and shadows composite the subtree as a group. Views entirely outside the
// clip are skipped. What the screen shows is the presentation state of animations.

#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Image.h"

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

class View;
class Window;
class Layer;
class GraphicsContext;

class Renderer {
public:
    // The ring drawn around the element that has the keyboard's focus.
    static constexpr Color kFocusRingColor = Color::rgb255(0, 122, 255);
    // Renders the windows (back to front; hidden ones skipped) into `target`, an image
    // surface of the screen's pixel size, at `scale` pixels per point, over black.
    static void renderScreen(cairo_surface_t* target, double scale, const std::vector<Window*>& windows);
    // Layout and display passes for a subtree (views that are hidden are skipped).
    static void prepare(View& root, double scale);
    // Composites `view` and its subtree with the view's bounds' top-left corner at the
    // context's origin (its own centre and transform are not applied).
    static void renderView(GraphicsContext& ctx, View& view);
    // An image of `view` as it looks in its bounds; scale 0 means the screen's.
    static ImagePtr snapshot(View& view, double scale = 0);
};

}  // namespace ui
