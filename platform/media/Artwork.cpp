/*
 * Scales the artwork's image into an image of a requested size and caches each result by width and
 * height. An image that already has that size is cached as it is.
 */
#include "platform/media/Artwork.h"

#include "platform/ui/BitmapContext.h"
#include <algorithm>

namespace media {

Artwork::Artwork(ui::ImagePtr image) : image_(std::move(image)) {}

ui::Size Artwork::bounds() const { return image_ ? image_->size() : ui::Size{}; }

ui::ImagePtr Artwork::imageWithSize(ui::Size size) const {
    if (!image_ || size.isEmpty()) return nullptr;
    auto key = std::make_pair(size.width, size.height);
    if (auto it = scaled_.find(key); it != scaled_.end()) return it->second;
    if (image_->size() == size) return scaled_[key] = image_;
    ui::BitmapContext ctx(size, 0);
    ui::Size own = image_->size();
    // The smaller ratio makes both sides fit: a 200×100 image into 100×100 gives k = 0.5, a 100×50
    // fit centred at y = 25.
    double k = std::min(size.width / own.width, size.height / own.height);
    ui::Size fit{own.width * k, own.height * k};
    ui::Rect box{(size.width - fit.width) / 2, (size.height - fit.height) / 2, fit.width, fit.height};
    ctx.drawImage(*image_, box);
    return scaled_[key] = ctx.makeImage();
}

}  // namespace media
