#pragma once
// VZANumericUtil — random numbers for identifiers and sampling.

#include <cstdint>

class VZANumericUtil {
  public:
    // Eight bytes of the system's secure random source as a signed number. When the source
    // fails, warning 26004 (level 5) is logged and 0 is answered.
    static int64_t randomInt64();
};
