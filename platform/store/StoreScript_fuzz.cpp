// libFuzzer target: a store script from arbitrary bytes; what parses is complete (every
// product named, every state in range).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/store/StoreScript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto script = store::StoreScript::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!script) return 0;
    for (const auto& product : script->products)
        if (!product || product->productIdentifier.empty()) __builtin_trap();
    for (const auto& transaction : script->transactions) {
        if (!transaction) __builtin_trap();
        const auto state = static_cast<int64_t>(transaction->transactionState);
        if (state < 0 || state > 4) __builtin_trap();
    }
    return 0;
}
