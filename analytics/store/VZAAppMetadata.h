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

    double lastBundleStartTimestamp = 0;
    double lastBundleEndTimestamp = 0;

  private:
    VZAAppMetadata() = default;
    int32_t lastBundleIndex_ = 0;
};
