/*
 * Turns mangled C++ symbol names on stack frames into readable ones. main() passes each frame's
 * raw symbol to demangleSymbol. That function sends "_Z" names to the platform demangler and
 * "__Z…_block_invoke" names through a strip-and-retry step. A frame's symbol is replaced only when
 * a readable name comes back, so frames without a raw symbol or with other names keep what they
 * had.
 */
#include "ruzoduve/crash/symbolication/ZVZDemangleOperation.h"

#include <cstring>
#include <string_view>

#include "platform/foundation/Demangler.h"

std::optional<std::string> ZVZDemangleOperation::demangleSymbol(const char* name) {
    if (!name) return std::nullopt;
    if (std::strncmp(name, "_Z", 2) == 0) return demangleCppSymbol(name);
    if (std::strncmp(name, "__Z", 3) == 0) return demangleBlockInvokeCppSymbol(name);
    return std::nullopt;
}

std::optional<std::string> ZVZDemangleOperation::demangleCppSymbol(const char* name) {
    return fnd::Demangler::demangle(name);
}

std::optional<std::string> ZVZDemangleOperation::demangleBlockInvokeCppSymbol(const char* name) {
    if (!name) return std::nullopt;
    const std::string_view text(name);
    // Example: "__Z3foov_block_invoke_2" gives at = 8 and function "_Z3foov", so the result is
    // that function's demangled name followed by "_block_invoke_2".
    const size_t at = text.rfind("_block_invoke");
    if (at == std::string_view::npos || at < 5) return std::nullopt;
    const std::string function(text.substr(1, at - 1));
    auto demangled = demangleSymbol(function.c_str());
    if (!demangled) return std::nullopt;
    return *demangled + std::string(text.substr(at));
}

void ZVZDemangleOperation::main() {
    enumerateFramesWithBlock([](RUZStackFrame& frame) {
        if (!frame.rawSymbol()) return;
        if (auto demangled = demangleSymbol(frame.rawSymbol()->c_str()))
            frame.setSymbol(std::move(*demangled));
    });
}
