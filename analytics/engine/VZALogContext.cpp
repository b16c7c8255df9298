#include "analytics/engine/VZALogContext.h"

#include "analytics/engine/VZAMonitor.h"

std::string VZALogContext::description() const {
    if (const fnd::Error* error = this->error()) return error->description();
    if (const VZALogException* exception = this->exception()) {
        if (auto frame = VZAMonitor::lastVZAFrameFromCallStack(exception->callStackSymbols)) {
            return *frame + ": " + exception->reason;
        }
        return exception->reason;
    }
    const fnd::Value& value = *this->value();
    if (value.isNull()) return "(nil)";
    if (value.isString()) return value.string();
    if (value.isNumber()) return value.isBool() ? (value.boolValue() ? "1" : "0") : value.stringValue();
    return value.description();
}
