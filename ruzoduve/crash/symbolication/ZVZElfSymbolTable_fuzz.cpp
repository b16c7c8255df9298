// The symbol tables are read from whatever file the loader names for an image, so the
// reader must take any bytes: checks that every symbol it keeps has a name and a size, that
// the list is sorted, and that a lookup answers a symbol holding the address.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ruzoduve/crash/symbolication/ZVZElfSymbolTable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto table = ZVZElfSymbolTable::parse(data, size);
    if (!table) return 0;
    uint64_t previous = 0;
    for (const auto& symbol : table->symbols()) {
        if (symbol.name.empty() || symbol.size == 0 || symbol.value < previous) std::abort();
        previous = symbol.value;
        for (uint64_t probe : {symbol.value, symbol.value + symbol.size - 1}) {
            const auto* found = table->symbolContaining(probe);
            if (!found || probe < found->value || probe - found->value >= found->size) std::abort();
        }
    }
    if (table->symbolContaining(0) && table->symbols().front().value != 0) std::abort();
    return 0;
}
