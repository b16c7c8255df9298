#pragma once
// PVTriggerButtonRenderer — gives a panel button the look of a button trigger, this app's
// (PVButtonTrigger) or another app's (PVPeerButtonTrigger): icons tinted in the state's
// colour at half their size (a quarter above 120 points), the accessibility label, alpha,
// enabled and selected.
//
// Rendered icons are kept in the caller's PVIconCache under (source image identity, tint,
// size): two different images, tints or sizes never share an entry, and an entry keeps its
// source image alive, so the identity cannot be reused while the entry exists. The
// connection panel keeps its own icons in the same cache under other objects' identities.
// Main thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "pavirel/types/PVTriggerState.h"
#include "platform/ui/Button.h"
#include "platform/ui/Color.h"
#include "platform/ui/Image.h"

class PVButtonTrigger;
class PVPeerButtonTrigger;

struct PVIconCacheKey {
    std::shared_ptr<const void> object;  // held, so its address stays its own
    uint32_t tint = 0;                   // RGBA bytes of the tint
    bool tinted = false;                 // false: an untinted picture of `object`
    double width = 0, height = 0;        // points of the rendered picture
    bool operator==(const PVIconCacheKey& o) const {
        return object == o.object && tint == o.tint && tinted == o.tinted && width == o.width &&
               height == o.height;
    }
};

struct PVIconCacheKeyHash {
    size_t operator()(const PVIconCacheKey& k) const {
        size_t h = std::hash<const void*>{}(k.object.get());
        for (size_t v :
             {size_t(k.tint), size_t(k.tinted), std::hash<double>{}(k.width), std::hash<double>{}(k.height)})
            h = h * 1000003u ^ v;
        return h;
    }
};

using PVIconCache = std::unordered_map<PVIconCacheKey, ui::ImagePtr, PVIconCacheKeyHash>;

// What the renderer reads of a button trigger.
struct PVTriggerButtonLook {
    PVTriggerState state = PVTriggerStateNormal;
    ui::ImagePtr icon, selectedIcon, alternateIcon;
    std::optional<ui::Color> color, selectedColor, alternateColor;
    std::optional<std::string> title, selectedTitle, alternateTitle;
    bool enableInPavirel = true;

    static PVTriggerButtonLook of(const PVButtonTrigger& trigger);
    static PVTriggerButtonLook of(const PVPeerButtonTrigger& trigger);
};

class PVTriggerButtonRenderer {
  public:
    // The tint when none is given.
    static constexpr ui::Color kDefaultTint = ui::Color::white(0.4, 1.0);

    static void configureTriggerButton(ui::Button& button, const PVTriggerButtonLook& look,
                                       PVIconCache& cache);
    static void configureTriggerButton(ui::Button& button, const PVButtonTrigger& trigger,
                                       PVIconCache& cache);
    static void configureTriggerButton(ui::Button& button, const PVPeerButtonTrigger& trigger,
                                       PVIconCache& cache);

    // The image's shape in one flat colour (kDefaultTint when none), at the main screen's
    // scale and the image's size in points. No image gives nullptr.
    static ui::ImagePtr triggerImageFromImage(const ui::ImagePtr& image, std::optional<ui::Color> color);
    // The image drawn at `size` points (main screen scale, anti-aliasing off); an image
    // already of that size comes back as it is. No image gives nullptr.
    static ui::ImagePtr imageWithImage(const ui::ImagePtr& image, ui::Size size);
    static PVIconCacheKey iconCacheKeyForIcon(const ui::ImagePtr& icon, std::optional<ui::Color> color,
                                              ui::Size size = {});
    // Half the icon's size, or a quarter when a side exceeds 120 points, rounded to whole points.
    static ui::Size targetSizeForIcon(const ui::Image& icon);

  private:
    static ui::ImagePtr renderedIcon(const ui::ImagePtr& source, ui::Size target,
                                     std::optional<ui::Color> tint, PVIconCache& cache);
};
