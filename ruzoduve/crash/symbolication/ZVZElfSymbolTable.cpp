/*
 * Builds a sorted list of function symbols from the bytes of a 64-bit little-endian ELF file and
 * answers address lookups against it. readFile maps the file read-only and hands the bytes to
 * parse. parse checks the ELF header, takes the image identity and link base from
 * crashrt::fileImageFacts, then walks the section headers. Each SHT_SYMTAB or SHT_DYNSYM section
 * whose sh_link names a string table goes to the collector. Every read goes through the two bounds
 * helpers, so a field pointing past the bytes skips that piece instead of reading out of range.
 */
#include "ruzoduve/crash/symbolication/ZVZElfSymbolTable.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/crash/ElfImage.h"

namespace {

// Reads a T at offset when the whole of it lies inside the bytes.
template <typename T>
bool ZVZElfSymbolTableRead(const uint8_t* bytes, size_t length, uint64_t offset, T& out) {
    // The test subtracts from length after checking offset, so a huge offset cannot wrap an
    // addition around and pass.
    if (offset > length || length - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes + offset, sizeof(T));
    return true;
}

bool ZVZElfSymbolTableRangeInside(size_t length, uint64_t offset, uint64_t size) {
    // Size is compared with the room left after offset and never added to it, so no sum can
    // overflow.
    return offset <= length && size <= length - offset;
}

// Adds the defined, sized function symbols of one SHT_SYMTAB/SHT_DYNSYM section.
void ZVZElfSymbolTableCollect(const uint8_t* bytes, size_t length, const Elf64_Shdr& table,
                              const Elf64_Shdr& strings, std::vector<ZVZElfSymbolTable::Symbol>& out) {
    if (table.sh_entsize < sizeof(Elf64_Sym)) return;
    if (!ZVZElfSymbolTableRangeInside(length, table.sh_offset, table.sh_size)) return;
    if (!ZVZElfSymbolTableRangeInside(length, strings.sh_offset, strings.sh_size)) return;
    const char* names = reinterpret_cast<const char*>(bytes + strings.sh_offset);
    const uint64_t count = table.sh_size / table.sh_entsize;
    // Entry 0 of an ELF symbol table is the reserved null symbol, so the loop starts at 1.
    for (uint64_t i = 1; i < count; ++i) {
        Elf64_Sym sym;
        if (!ZVZElfSymbolTableRead(bytes, length, table.sh_offset + i * table.sh_entsize, sym)) break;
        const unsigned type = ELF64_ST_TYPE(sym.st_info);
        if (type != STT_FUNC && type != STT_GNU_IFUNC) continue;
        // Undefined symbols belong to other images, and a zero size gives no range for
        // symbolContaining to match.
        if (sym.st_shndx == SHN_UNDEF || sym.st_size == 0 || sym.st_name >= strings.sh_size) continue;
        // A range whose end would pass UINT64_MAX is dropped, so value + size always fits in 64
        // bits.
        if (sym.st_value > UINT64_MAX - sym.st_size) continue;
        // room is what is left of the string section after st_name, so strnlen can never read past
        // the section's end.
        const size_t room = strings.sh_size - sym.st_name;
        const char* name = names + sym.st_name;
        const size_t nameLength = strnlen(name, room);
        if (nameLength == 0 || nameLength == room) continue;  // empty or not terminated in the table
        out.push_back({sym.st_value, sym.st_size, std::string(name, nameLength)});
    }
}

}  // namespace

std::optional<ZVZElfSymbolTable> ZVZElfSymbolTable::parse(const uint8_t* bytes, size_t length) {
    if (!bytes) return std::nullopt;
    Elf64_Ehdr header;
    if (!ZVZElfSymbolTableRead(bytes, length, 0, header)) return std::nullopt;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        return std::nullopt;
    crashrt::ImageFacts facts;
    if (!crashrt::fileImageFacts(bytes, length, facts)) return std::nullopt;

    ZVZElfSymbolTable result;
    result.uuid_ = facts.uuidText;
    result.linkBase_ = facts.base;

    // A file without section headers still parses; it gives its identity and link base with an
    // empty symbol list.
    if (header.e_shoff != 0 && header.e_shentsize >= sizeof(Elf64_Shdr) && header.e_shnum > 0) {
        const uint64_t shnum = header.e_shnum;
        if (ZVZElfSymbolTableRangeInside(length, header.e_shoff, shnum * header.e_shentsize)) {
            for (uint64_t i = 0; i < shnum; ++i) {
                Elf64_Shdr section;
                if (!ZVZElfSymbolTableRead(bytes, length, header.e_shoff + i * header.e_shentsize, section))
                    break;
                if (section.sh_type != SHT_SYMTAB && section.sh_type != SHT_DYNSYM) continue;
                // sh_link is checked against the header count before it is used to locate the
                // string section.
                if (section.sh_link >= shnum) continue;
                Elf64_Shdr strings;
                if (!ZVZElfSymbolTableRead(bytes, length,
                                           header.e_shoff + uint64_t(section.sh_link) * header.e_shentsize,
                                           strings) ||
                    strings.sh_type != SHT_STRTAB)
                    continue;
                ZVZElfSymbolTableCollect(bytes, length, section, strings, result.symbols_);
            }
        }
    }
    // stable_sort keeps table order among symbols with the same start, and symbolContaining relies
    // on that order when it picks the first of them.
    std::stable_sort(result.symbols_.begin(), result.symbols_.end(),
                     [](const Symbol& a, const Symbol& b) { return a.value < b.value; });
    return result;
}

std::optional<ZVZElfSymbolTable> ZVZElfSymbolTable::readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        uint64_t(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        return std::nullopt;
    }
    const size_t length = size_t(st.st_size);
    void* mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::nullopt;
    // parse copies every name into its own string, so unmapping right after parsing leaves the
    // table whole. The descriptor is closed as soon as the mapping exists, because a mapping
    // outlives its descriptor.
    auto table = parse(static_cast<const uint8_t*>(mapped), length);
    ::munmap(mapped, length);
    return table;
}

const ZVZElfSymbolTable::Symbol* ZVZElfSymbolTable::symbolContaining(uint64_t address) const {
    // The symbols starting at or below the address, nearest first; a few steps back cover
    // aliases and nested ranges without walking a large table.
    auto it = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                               [](uint64_t a, const Symbol& s) { return a < s.value; });
    // Worked case: A starts at 0x1000 with size 0x100, B starts at 0x1040 with size 0x10, and the
    // address is 0x1080. upper_bound lands past B. B fails because 0x40 is not below 0x10. A holds
    // the address because 0x80 is below 0x100. A symbol more than 64 entries back is never
    // reached, and null is returned.
    constexpr int kMaxStepsBack = 64;
    for (int steps = 0; it != symbols_.begin() && steps < kMaxStepsBack; ++steps) {
        --it;
        // it->value is at most address here, so the unsigned subtraction cannot wrap.
        if (address - it->value < it->size) {
            // Among symbols with this start, the first in table order (the .symtab name).
            while (it != symbols_.begin() && (it - 1)->value == it->value &&
                   address - (it - 1)->value < (it - 1)->size)
                --it;
            return &*it;
        }
    }
    return nullptr;
}
