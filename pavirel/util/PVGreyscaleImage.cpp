#include "pavirel/util/PVGreyscaleImage.h"

#include "platform/ui/BitmapContext.h"

ui::ImagePtr PVGreyscaleImage(const ui::ImagePtr& image, double opacity) {
    if (!image) return nullptr;
    const int w = image->pixelWidth(), h = image->pixelHeight();
    const ui::Rect whole{0, 0, double(w), double(h)};

    // Grey without alpha: starts black, the image is drawn over it at the given opacity.
    ui::BitmapContext grey = ui::BitmapContext::withPixels(w, h, ui::Image::Format::Gray);
    grey.setAlpha(opacity);
    grey.drawImage(*image, whole);

    // Alpha only: the image's coverage at half strength. An alpha-only mask passes its alpha
    // as coverage, so the grey picture keeps the source's shape at half its alpha.
    ui::BitmapContext mask = ui::BitmapContext::withPixels(w, h, ui::Image::Format::Alpha);
    mask.setAlpha(0.5);
    mask.drawImage(*image, whole);

    return grey.makeImage()->withMask(*mask.makeImage())->withScale(image->scale());
}
