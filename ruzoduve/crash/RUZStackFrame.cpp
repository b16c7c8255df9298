/*
 * Builds stack frames in three ways, from a return address, a bare symbol, or symbol, file and
 * line, and renders them as text in one of three formats chosen by the symbolicated flag and the
 * presence of a file name.
 */
#include "ruzoduve/crash/RUZStackFrame.h"

#include <cinttypes>
#include <cstdio>

// rawSymbol and library stay nullopt and address stays 0.
RUZStackFrame::RUZStackFrame(std::string symbol, std::string file, uint32_t line)
    : isSymbolicated_(true), lineNumber_(line), symbol_(std::move(symbol)), fileName_(std::move(file)) {}

// Not symbolicated and all strings nullopt, so description takes the last form, e.g. "{[0x1a2b +
// 0] (null)}".
RUZStackFrame RUZStackFrame::stackFrameWithAddress(uint64_t address) {
    RUZStackFrame frame;
    frame.address_ = address;
    return frame;
}

RUZStackFrame RUZStackFrame::stackFrameWithSymbol(const std::string& symbol) {
    RUZStackFrame frame;
    frame.symbol_ = symbol;
    frame.rawSymbol_ = symbol;
    return frame;
}

std::string RUZStackFrame::description() const {
    auto text = [](const std::optional<std::string>& value) {
        return value ? *value : std::string("(null)");
    };
    // Room for "0x", up to 16 hex digits and the terminator.
    char address[32];
    std::snprintf(address, sizeof(address), "0x%" PRIx64, address_);
    std::string line = std::to_string(lineNumber_);
    if (isSymbolicated_) return "{" + text(fileName_) + " - " + text(symbol_) + ":" + line + "}";
    if (fileName_)
        return "{[" + std::string(address) + "] " + *fileName_ + " - " + text(symbol_) + ":" + line + "}";
    return "{[" + std::string(address) + " + " + line + "] " + text(symbol_) + "}";
}
