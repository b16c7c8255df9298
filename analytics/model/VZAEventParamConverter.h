#pragma once
// VZAEventParamConverter — reads one stored EventParam back into a parameter value; the
// event reader and the raw-event reader share it, so an event reads back as it was
// written.
//
// Top level: the first present of string_value, int_value and double_value gives a
// string, int64 or double value; otherwise the param_value entries give an array, each
// entry converted as an item, in order. A named parameter with neither reads as the
// empty array (what an array parameter with no items is written as). Items: an unnamed
// entry's own scalar children form the item dictionary (deeper nesting is dropped); a
// named entry with a scalar reads as the one-entry dictionary {name: value}.

#include <optional>
#include <string>

#include "analytics/messages/VZAPBEventParam.h"
#include "analytics/model/VZAValue.h"

class VZAEventParamConverter {
  public:
    // nullopt only for a parameter without a name.
    static std::optional<VZAValue> valueFromEventParam(const VZAPBEventParam& param);
    // The scalar of a parameter, when it holds one.
    static std::optional<VZAValue> scalarFromEventParam(const VZAPBEventParam& param);
};
