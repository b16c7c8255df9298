#include "analytics/engine/VZALogContext.h"

std::string VZALogContext::description() const {
    if (const fnd::Error* error = this->error()) return error->description();
    const fnd::Value& value = *this->value();
    if (value.isNull()) return "(nil)";
    if (value.isString()) return value.string();
    if (value.isNumber()) return value.isBool() ? (value.boolValue() ? "1" : "0") : value.stringValue();
    return value.description();
}
