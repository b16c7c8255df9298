#pragma once
// ZVZElfSymbolTable — the function symbols of an ELF file's own symbol tables (.symtab and
// .dynsym), so that symbolication can name functions the dynamic loader does not export,
// such as an executable's static functions.
//
// What a caller may rely on:
// - parse() treats the bytes as untrusted: every header, table and name is bounds-checked,
//   and bytes that are not a 64-bit little-endian ELF file give nullopt, never a crash.
// - Only defined function symbols with a size are kept; addresses are the file's link-time
//   virtual addresses. linkBase() is the lowest PT_LOAD address, so an address of the
//   loaded image maps to the file as `address - loadedBase + linkBase()`.
// - uuid() is the image identity of crashrt::ImageFacts (build-id or segment digest), the
//   same text the binary-image records carry, so a caller can check that the file on disk
//   is the image that was loaded.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ZVZElfSymbolTable {
  public:
    struct Symbol {
        uint64_t value = 0;  // link-time start address
        uint64_t size = 0;
        std::string name;
    };

    // Files larger than this are not read (a symbol table is never worth more).
    static constexpr uint64_t kMaxFileBytes = uint64_t(1) << 31;

    static std::optional<ZVZElfSymbolTable> parse(const uint8_t* bytes, size_t length);
    // Maps the file read-only and parses it; nullopt when it cannot be read or parsed.
    static std::optional<ZVZElfSymbolTable> readFile(const std::string& path);

    const std::string& uuid() const { return uuid_; }
    uint64_t linkBase() const { return linkBase_; }
    const std::vector<Symbol>& symbols() const { return symbols_; }

    // The symbol whose range [value, value + size) holds address; where ranges nest, the one
    // starting closest below the address. Null when none does.
    const Symbol* symbolContaining(uint64_t address) const;

  private:
    std::string uuid_;
    uint64_t linkBase_ = 0;
    std::vector<Symbol> symbols_;  // sorted by value, then by table order
};
