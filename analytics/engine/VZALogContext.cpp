/*
 * Builds the console text for one analytics log context, and finds the first frame of a caught
 * exception's call stack that belongs to the library. description checks the context's kinds in a
 * fixed order: error, then exception, then plain value. An exception's reason is prefixed with the
 * frame found by lastVZAFrameFromCallStack when there is one.
 */
#include "analytics/engine/VZALogContext.h"

#include <cctype>

std::string VZALogContext::description() const {
    if (const fnd::Error* error = this->error()) return error->description();
    if (const VZALogException* exception = this->exception()) {
        if (auto frame = lastVZAFrameFromCallStack(exception->callStackSymbols)) {
            return *frame + ": " + exception->reason;
        }
        return exception->reason;
    }
    // Neither an error nor an exception matched, so the variant holds a Value and this pointer is
    // non-null.
    const fnd::Value& value = *this->value();
    if (value.isNull()) return "(nil)";
    if (value.isString()) return value.string();
    // A boolean is also a number, so it is tested first and prints as "1" or "0" rather than as a
    // numeric string.
    if (value.isNumber()) return value.isBool() ? (value.boolValue() ? "1" : "0") : value.stringValue();
    return value.description();
}

std::optional<std::string> VZALogContext::lastVZAFrameFromCallStack(
    const std::vector<std::string>& callStackSymbols) {
    // Scanning starts at index 2, so the first two lines can never be returned, even when they
    // name a library symbol.
    for (size_t i = 2; i < callStackSymbols.size(); ++i) {
        std::vector<std::string> pieces;
        const std::string& line = callStackSymbols[i];
        size_t at = 0;
        while (at < line.size()) {
            while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
            size_t end = at;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
            if (end > at) pieces.push_back(line.substr(at, end - at));
            at = end;
        }
        // Lines with fewer than five whitespace-separated pieces have no symbol in the expected
        // place and are skipped.
        if (pieces.size() < 5) continue;
        // A symbol with a space splits across two pieces. "3   Larkspan   0x00000001
        // -[VZAScheduler run] + 12" gives pieces[3] "-[VZAScheduler" and pieces[4] "run]", which
        // are joined back into "-[VZAScheduler run]". When pieces[4] is "+", the symbol is the
        // single piece[3].
        std::string frame = pieces[4] == "+" ? pieces[3] : pieces[3] + " " + pieces[4];
        std::string lower = frame;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (lower.find("vza") != std::string::npos) return frame;
    }
    return std::nullopt;
}
