#pragma once
// media::Artwork — a song's cover picture as the now-playing display and the song lists
// use it: made from an image, asked for an image of the size it is shown at.
//
// imageWithSize() draws the picture scaled to fit (aspect kept, centred) into an image of
// that size in points at the main screen's scale; the result for one size is kept, so
// asking again is cheap. An artwork without an image answers nullptr. Main thread only.

#include <map>
#include <utility>

#include "platform/ui/Image.h"

namespace media {

class Artwork {
public:
    explicit Artwork(ui::ImagePtr image);

    // The picture's own size in points (zero without an image).
    ui::Size bounds() const;
    const ui::ImagePtr& image() const { return image_; }
    ui::ImagePtr imageWithSize(ui::Size size) const;

private:
    ui::ImagePtr image_;
    mutable std::map<std::pair<double, double>, ui::ImagePtr> scaled_;
};

}  // namespace media
