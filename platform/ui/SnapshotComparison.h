#pragma once
// ui::SnapshotComparison — compares a rendered image with a stored reference PNG within a
// tolerance, for snapshot tests. Antialiased text differs slightly between font builds, so
// the check allows a small share of pixels to differ noticeably as long as the average
// difference stays small.
//
// With LK_UPDATE_SNAPSHOTS=1 in the environment the reference is (re)written from the
// actual image instead, and the check passes. On a mismatch the actual image is written
// next to the build's temporary files and its path given in the message.

#include <string>

#include "platform/foundation/Error.h"
#include "platform/ui/Image.h"

namespace ui {

struct ImageDifference {
    bool sameSize = false;
    double meanError = 0;      // mean absolute channel difference, 0..1
    double maxError = 0;       // largest channel difference, 0..1
    double fractionOver = 0;   // share of pixels with a channel difference above the threshold
};

struct SnapshotTolerance {
    double pixelThreshold = 0.1;    // a pixel "differs" past this channel difference
    double maxFractionOver = 0.01;  // at most this share of pixels may differ
    double maxMeanError = 0.01;
};

class SnapshotComparison {
public:
    static ImageDifference compare(const Image& a, const Image& b, double pixelThreshold = 0.1);
    // Checks `actual` against the PNG at `referencePath` (see above).
    static fnd::Status check(const Image& actual, const std::string& referencePath,
                             const SnapshotTolerance& tolerance = {});
};

}  // namespace ui
