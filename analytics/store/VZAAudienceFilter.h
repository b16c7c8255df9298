#pragma once
// VZAAudienceFilter — what the audience evaluator reads of a stored filter, event or
// property filter alike.

#include <cstdint>

class VZAAudienceFilter {
  public:
    virtual ~VZAAudienceFilter() = default;
    virtual int32_t audienceID() const = 0;
    virtual int32_t filterID() const = 0;
    virtual bool isSessionScoped() const = 0;
    virtual bool isDynamic() const = 0;
    virtual bool isSequence() const = 0;
};
