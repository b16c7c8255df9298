#pragma once
// PVThumbnailGenerator — composes several apps' icons into one 256 × 256 picture (the
// compound icon of a port's upstream or downstream apps).
//
// Layout, with n apps:
// - one pipeline and one app: the icon fills the square;
// - one pipeline and two apps: the right half of the first icon on the left, the left half
//   of the second on the right;
// - one pipeline and three apps: one large half and two quarters, chosen from the kinds of
//   the first three ports (see PVThumbnailThreeAppLayout);
// - otherwise a grid of ⌈√n⌉ columns, centred, cell = min(256 / columns, 256 / rows); cells
//   beyond n stay background.
// The square is filled opaque black, then with the background colour (so a translucent
// background shows over black). Apps are told apart by identity: an app listed twice takes
// the place of its first entry. Main thread (platform drawing).

#include <cstdint>
#include <vector>

#include "pavirel/ports/PVPort.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/Path.h"

// What the thumbnail reads of one app: who it is and its icon (none: its place stays
// background).
struct PVThumbnailApp {
    const void* identity = nullptr;
    ui::ImagePtr icon;
};

// What the thumbnail reads of a port the apps are reached through.
struct PVThumbnailPort {
    PVPortType type = PVPortTypeUnknown;
    bool canReceiveMIDIViaIAA = false;
};

enum class PVThumbnailThreeAppLayout { FirstSplit, LastSplit, BottomSplit };

class PVThumbnailGenerator {
  public:
    static constexpr double kSide = 256;
    static constexpr double kCornerRadiusFactor = 0.17543859649122806;

    static ui::ImagePtr thumbnailForPeers(const std::vector<PVThumbnailApp>& apps,
                                          const std::vector<PVThumbnailPort>& ports,
                                          uint64_t numberOfPipelines, ui::Color backgroundColor,
                                          bool roundedCornersForSubIcons, bool applySquircleMask,
                                          bool showsDestinations);

    // The four-curve rounded square inscribed in `rect` (not closed explicitly).
    static ui::Path squircleBezierPathInRect(const ui::Rect& rect);
    // A grey mask of `size` pixels: white inside the squircle of the whole rectangle inset
    // by half the border width, black outside.
    static ui::ImagePtr newSquircleMaskForSize(ui::Size size, double borderWidth);

    // Which of the three-app layouts the first three ports call for.
    static PVThumbnailThreeAppLayout threeAppLayout(const std::vector<PVThumbnailPort>& ports,
                                                    bool showsDestinations);
    // The rectangle of each app (by index into the deduplicated list of `count` apps).
    static std::vector<ui::Rect> appRects(size_t count, uint64_t numberOfPipelines,
                                          const std::vector<PVThumbnailPort>& ports, bool showsDestinations);
};
