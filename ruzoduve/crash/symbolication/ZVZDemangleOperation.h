#pragma once
// ZVZDemangleOperation — gives every frame whose raw symbol is a mangled C++ name (Itanium
// ABI, "_Z…") its readable form as symbol, keeping the mangled one as raw symbol. A block
// body named after a mangled function ("__Z…_block_invoke[_N]") becomes the readable
// function name followed by the unchanged "_block_invoke" suffix. Other names stay as they
// are. The C++ demangling itself is fnd::Demangler's.
#include <optional>
#include <string>

#include "ruzoduve/crash/symbolication/ZVZThreadArrayOperation.h"

class ZVZDemangleOperation : public ZVZThreadArrayOperation {
  public:
    using ZVZThreadArrayOperation::ZVZThreadArrayOperation;

    static std::optional<std::string> demangleSymbol(const char* name);
    static std::optional<std::string> demangleCppSymbol(const char* name);
    static std::optional<std::string> demangleBlockInvokeCppSymbol(const char* name);

    void main() override;
};
