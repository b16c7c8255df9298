#pragma once
// Test support: the Mach-O fixtures built into <build>/fixtures/macho
// (tests/fixtures/macho/MachOFixtures.cmake) and their symbol tables.

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zvz_macho_test {

inline std::string fixturePath(const std::string& name) {
    return std::string(LK_BINARY_DIR) + "/fixtures/macho/" + name;
}

inline std::vector<uint8_t> readFixture(const std::string& name) {
    std::ifstream in(fixturePath(name), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Symbol name (without the leading "_") -> address, from llvm-nm's output.
inline std::map<std::string, uint64_t> readSymbols(const std::string& name) {
    std::map<std::string, uint64_t> symbols;
    std::ifstream in(fixturePath(name));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string address, kind, symbol;
        if (!(fields >> address >> kind >> symbol) || symbol.empty()) continue;
        if (symbol[0] == '_') symbol.erase(0, 1);
        symbols[symbol] = std::stoull(address, nullptr, 16);
    }
    return symbols;
}

}  // namespace zvz_macho_test

// Skips the test when the fixtures were not built (LLVM 14 missing on this host).
#define ZVZ_REQUIRE_MACHO_FIXTURE(name)                                                \
    do {                                                                               \
        if (zvz_macho_test::readFixture(name).empty())                                 \
            GTEST_SKIP() << "Mach-O fixture " << name << " not built (needs LLVM 14)"; \
    } while (0)
