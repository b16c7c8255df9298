#pragma once
// VZAAudienceComparisonValues — the comparison values of one number filter, parsed for one
// decimal evaluation and then dropped. Starts valid; a value that does not parse makes it
// invalid and the filter is then not evaluated.

#include <optional>

#include "analytics/model/VZADecimalNumber.h"

class VZAAudienceComparisonValues {
  public:
    bool isValid() const { return valid_; }
    void setValid(bool valid) { valid_ = valid; }
    const std::optional<VZADecimalNumber>& comparisonValue() const { return comparisonValue_; }
    void setComparisonValue(std::optional<VZADecimalNumber> value) { comparisonValue_ = value; }
    const std::optional<VZADecimalNumber>& maxComparisonValue() const { return maxComparisonValue_; }
    void setMaxComparisonValue(std::optional<VZADecimalNumber> value) { maxComparisonValue_ = value; }
    const std::optional<VZADecimalNumber>& minComparisonValue() const { return minComparisonValue_; }
    void setMinComparisonValue(std::optional<VZADecimalNumber> value) { minComparisonValue_ = value; }

  private:
    bool valid_ = true;
    std::optional<VZADecimalNumber> comparisonValue_;
    std::optional<VZADecimalNumber> maxComparisonValue_;
    std::optional<VZADecimalNumber> minComparisonValue_;
};
