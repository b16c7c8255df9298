/*
 * Turns a button trigger's look into a panel button's images, accessibility label, alpha, and
 * enabled and selected flags. Local and peer triggers are first copied into a PVTriggerButtonLook,
 * so configureTriggerButton(look) holds the one set of rules for both. Each icon goes through
 * renderedIcon(): the cache is checked under the source image, tint and target size, and only on a
 * miss is the source resized by imageWithImage() and flattened into one colour by
 * triggerImageFromImage(). The tint enters the key as the four bytes from tintBytes().
 */
#include "pavirel/triggers/PVTriggerButtonRenderer.h"

#include <algorithm>
#include <cmath>

#include "pavirel/triggers/PVButtonTrigger.h"
#include "pavirel/types/PVPeerTrigger.h"
#include "platform/ui/BitmapContext.h"

namespace {

uint32_t tintBytes(ui::Color c) {
    // Each component is scaled to 0–255, truncated and clamped: 0.4 gives 102, 0.5 gives 127, 1.2
    // gives 255 and -0.1 gives 0.
    auto byte = [](double v) { return uint32_t(uint8_t(std::clamp(std::trunc(v * 255.0), 0.0, 255.0))); };
    // Any non-finite component makes the whole value 0, the same bytes as a transparent black
    // tint.
    if (!std::isfinite(c.r) || !std::isfinite(c.g) || !std::isfinite(c.b) || !std::isfinite(c.a)) return 0;
    return byte(c.r) << 24 | byte(c.g) << 16 | byte(c.b) << 8 | byte(c.a);
}

// Local and peer button triggers answer the same property names.
template <typename Trigger>
PVTriggerButtonLook lookOf(const Trigger& t) {
    // A plain copy of each property; the per-state getters are not used, so configureTriggerButton
    // alone decides which state value shows.
    PVTriggerButtonLook look;
    look.state = t.state();
    look.icon = t.icon();
    look.selectedIcon = t.selectedIcon();
    look.alternateIcon = t.alternateIcon();
    look.color = t.color();
    look.selectedColor = t.selectedColor();
    look.alternateColor = t.alternateColor();
    look.title = t.title();
    look.selectedTitle = t.selectedTitle();
    look.alternateTitle = t.alternateTitle();
    look.enableInPavirel = t.enableInPavirel();
    return look;
}

}  // namespace

PVTriggerButtonLook PVTriggerButtonLook::of(const PVButtonTrigger& t) {
    return lookOf(t);
}
PVTriggerButtonLook PVTriggerButtonLook::of(const PVPeerButtonTrigger& t) {
    return lookOf(t);
}

ui::Size PVTriggerButtonRenderer::targetSizeForIcon(const ui::Image& icon) {
    const ui::Size s = icon.size();
    // The quarter step needs a side strictly above 120: 120×120 becomes 60×60, while 121×40
    // becomes 30×10 (30.25 rounded).
    const double divisor = (s.width > 120 || s.height > 120) ? 4 : 2;
    return {std::round(s.width / divisor), std::round(s.height / divisor)};
}

PVIconCacheKey PVTriggerButtonRenderer::iconCacheKeyForIcon(const ui::ImagePtr& icon,
                                                            std::optional<ui::Color> color, ui::Size size) {
    // Always marked tinted; a missing colour is keyed as kDefaultTint, so nullopt and an explicit
    // default tint share one entry, and both render alike.
    return {icon, tintBytes(color.value_or(kDefaultTint)), true, size.width, size.height};
}

ui::ImagePtr PVTriggerButtonRenderer::imageWithImage(const ui::ImagePtr& image, ui::Size size) {
    if (!image) return nullptr;
    // An exact size match skips drawing and returns the same object.
    if (image->size().width == size.width && image->size().height == size.height) return image;
    ui::BitmapContext context(size, 0);
    context.setAntialias(false);
    context.drawImage(*image, {0, 0, size.width, size.height});
    return context.makeImage();
}

ui::ImagePtr PVTriggerButtonRenderer::triggerImageFromImage(const ui::ImagePtr& image,
                                                            std::optional<ui::Color> color) {
    if (!image) return nullptr;
    const ui::Size size = image->size();
    ui::BitmapContext context(size, 0);
    // The image's coverage filled with the colour: its shape in one flat tint.
    context.drawImage(*image, {0, 0, size.width, size.height}, color.value_or(kDefaultTint));
    return context.makeImage();
}

ui::ImagePtr PVTriggerButtonRenderer::renderedIcon(const ui::ImagePtr& source, ui::Size target,
                                                   std::optional<ui::Color> tint, PVIconCache& cache) {
    if (!source) return nullptr;
    // The key names the source and the target size, not the resized image, so a hit skips both
    // resizing and tinting.
    const PVIconCacheKey key = iconCacheKeyForIcon(source, tint, target);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    ui::ImagePtr made = triggerImageFromImage(imageWithImage(source, target), tint);
    // A null result is not stored, so the next call tries to render again.
    if (made) cache.emplace(key, made);
    return made;
}

void PVTriggerButtonRenderer::configureTriggerButton(ui::Button& button, const PVTriggerButtonLook& look,
                                                     PVIconCache& cache) {
    const bool alternate = look.state == PVTriggerStateAlternate;
    // The alternate icon replaces the icon only in the alternate state and only when set, but the
    // alternate tint applies in that state even when the plain icon is drawn.
    const ui::ImagePtr source = alternate && look.alternateIcon ? look.alternateIcon : look.icon;
    const std::optional<ui::Color> tint = alternate ? look.alternateColor : look.color;
    // With no source the target stays zero; renderedIcon then returns nullptr, which is what the
    // normal image is set to.
    ui::Size target = source ? targetSizeForIcon(*source) : ui::Size{};
    button.setImage(renderedIcon(source, target, tint, cache), ui::StateNormal);

    ui::ImagePtr selectedSource = look.selectedIcon ? look.selectedIcon : look.icon;
    // A selected icon is always halved, without the quarter step; without one, the plain icon is
    // drawn at the target just computed, which in the alternate state comes from the alternate
    // icon.
    if (look.selectedIcon)
        target = {std::round(look.selectedIcon->size().width / 2),
                  std::round(look.selectedIcon->size().height / 2)};
    const ui::ImagePtr selected = renderedIcon(selectedSource, target, look.selectedColor, cache);
    button.setImage(selected, ui::StateSelected);
    button.setImage(selected, ui::StateSelected | ui::StateHighlighted);

    std::optional<std::string> label = look.title;
    // The selected title shows in the selected state and the alternate title in the alternate
    // state; a missing state title falls back to the title, and no title at all gives an empty
    // label.
    if (look.state == PVTriggerStateSelected && look.selectedTitle)
        label = look.selectedTitle;
    else if (alternate && look.alternateTitle)
        label = look.alternateTitle;
    button.setAccessibilityLabel(label.value_or(""));

    // Inactive and not enabled in the hub both halve the alpha, but only inactive disables the
    // button; a trigger not enabled in the hub can still be pressed here.
    button.setAlpha(look.state == PVTriggerStateInactive || !look.enableInPavirel ? 0.5 : 1.0);
    button.setEnabled(look.state != PVTriggerStateInactive);
    button.setSelected(look.state == PVTriggerStateSelected);
}

void PVTriggerButtonRenderer::configureTriggerButton(ui::Button& button, const PVButtonTrigger& trigger,
                                                     PVIconCache& cache) {
    configureTriggerButton(button, PVTriggerButtonLook::of(trigger), cache);
}

void PVTriggerButtonRenderer::configureTriggerButton(ui::Button& button, const PVPeerButtonTrigger& trigger,
                                                     PVIconCache& cache) {
    configureTriggerButton(button, PVTriggerButtonLook::of(trigger), cache);
}
