#pragma once
// VZAAppMetadata — the bundle side of the app_metadata row: the index of the last bundle
// made (never negative; restarts at 0 after the int32 maximum) and its time span.

#include <cstdint>
#include <optional>

class VZAAppMetadata {
  public:
    // nullopt with 4000 for a negative index.
    static std::optional<VZAAppMetadata> make(int32_t lastBundleIndex, double lastBundleStartTimestamp,
                                              double lastBundleEndTimestamp);
    void incrementLastBundleIndex();
    int32_t lastBundleIndex() const { return lastBundleIndex_; }

    double lastBundleStartTimestamp() const { return lastBundleStartTimestamp_; }
    void setLastBundleStartTimestamp(double value) { lastBundleStartTimestamp_ = value; }
    double lastBundleEndTimestamp() const { return lastBundleEndTimestamp_; }
    void setLastBundleEndTimestamp(double value) { lastBundleEndTimestamp_ = value; }

  private:
    VZAAppMetadata() = default;
    int32_t lastBundleIndex_ = 0;
    double lastBundleStartTimestamp_ = 0;
    double lastBundleEndTimestamp_ = 0;
};
