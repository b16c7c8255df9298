/*
 * Measures per-pixel differences between two images of the same size and judges them against a
 * tolerance for snapshot tests. `check` either rewrites the reference from the actual image, fails
 * when no reference can be read, or compares the two. On a mismatch it saves the actual image to
 * the temporary directory and reports the measured numbers in the error.
 */
#include "platform/ui/SnapshotComparison.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace ui {

namespace {
// Errors in this domain use code 1 for a missing reference and code 2 for a mismatch.
const char* kDomain = "ui.SnapshotErrorDomain";
}

ImageDifference SnapshotComparison::compare(const Image& a, const Image& b, double pixelThreshold) {
    ImageDifference d;
    d.sameSize = a.pixelWidth() == b.pixelWidth() && a.pixelHeight() == b.pixelHeight();
    // Different sizes, or an empty first image, return with every error at zero; `check` still
    // fails the size mismatch through `sameSize`.
    if (!d.sameSize || a.pixelWidth() == 0 || a.pixelHeight() == 0) return d;
    double sum = 0;
    size_t over = 0;
    for (int y = 0; y < a.pixelHeight(); ++y) {
        for (int x = 0; x < a.pixelWidth(); ++x) {
            Color p = a.pixel(x, y), q = b.pixel(x, y);
            // Compare premultiplied values: invisible pixels match whatever their colour.
            double diff[4] = {std::fabs(p.r * p.a - q.r * q.a), std::fabs(p.g * p.a - q.g * q.a),
                              std::fabs(p.b * p.a - q.b * q.a), std::fabs(p.a - q.a)};
            double worst = *std::max_element(diff, diff + 4);
            // Each pixel adds its average channel difference, so `meanError` is the per-pixel
            // average averaged over all pixels. `maxError` and the threshold count use the worst
            // channel instead.
            sum += (diff[0] + diff[1] + diff[2] + diff[3]) / 4;
            d.maxError = std::max(d.maxError, worst);
            if (worst > pixelThreshold) ++over;
        }
    }
    double n = double(a.pixelWidth()) * a.pixelHeight();
    d.meanError = sum / n;
    d.fractionOver = over / n;
    return d;
}

fnd::Status SnapshotComparison::check(const Image& actual, const std::string& referencePath,
                                      const SnapshotTolerance& tolerance) {
    const char* update = std::getenv("LK_UPDATE_SNAPSHOTS");
    // Any non-empty value other than "0" turns on update mode; the result of writing the PNG
    // becomes the result of the check.
    if (update && *update && std::string(update) != "0") {
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(referencePath).parent_path(), ec);
        return actual.writePNG(referencePath);
    }
    auto reference = Image::fromFile(referencePath, actual.scale());
    if (!reference.ok())
        return fnd::Error(kDomain, 1,
                          "no reference image at " + referencePath + " (run with LK_UPDATE_SNAPSHOTS=1 to make it)");
    ImageDifference d = compare(actual, *reference.value(), tolerance.pixelThreshold);
    // All three conditions must hold; passing on the mean alone is not enough when too many pixels
    // differ.
    bool ok = d.sameSize && d.fractionOver <= tolerance.maxFractionOver && d.meanError <= tolerance.maxMeanError;
    if (ok) return {};
    // The file is named after the reference's stem plus ".actual.png" in the system temporary
    // directory; a failed write is ignored so the mismatch error still comes back.
    std::string actualPath =
        (std::filesystem::temp_directory_path() / (std::filesystem::path(referencePath).stem().string() + ".actual.png"))
            .string();
    (void)actual.writePNG(actualPath);
    char buf[512];
    // The message is cut to fit the 512-byte buffer.
    std::snprintf(buf, sizeof buf,
                  "snapshot differs from %s: size %s, %.2f%% of pixels over %.2f, mean error %.4f (actual image: %s)",
                  referencePath.c_str(), d.sameSize ? "same" : "different", d.fractionOver * 100,
                  tolerance.pixelThreshold, d.meanError, actualPath.c_str());
    return fnd::Error(kDomain, 2, buf);
}

}  // namespace ui
