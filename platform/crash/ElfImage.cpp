/*
 * Gathers identity facts of 64-bit ELF images: the load base and span from the PT_LOAD segments,
 * the PT_GNU_EH_FRAME address, the GNU build-id from the PT_NOTE segments, and a 16-byte uuid with
 * its hex text. loadedImageFacts reads an image the loader has mapped and adds the load bias to
 * each address, while the dl_iterate_phdr visitors choose which image it reads. fileImageFacts
 * reads the same facts from a file's bytes and leaves the addresses unrelocated. Both end in
 * ElfImageFinishIdentity.
 */
#include "platform/crash/ElfImage.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <span>

#include "platform/crash/HostFacts.h"
#include "platform/security/Digest.h"

namespace crashrt {

namespace {

// Reads the build-id out of one PT_NOTE segment's bytes; false when it holds none.
bool ElfImageBuildIdFromNotes(const uint8_t* notes, size_t length, ImageFacts& out) {
    // Each step reads one note header, then its name and descriptor, each padded to a multiple of
    // 4: a descriptor of 20 bytes takes 20, and one of 5 takes 8. Every size is checked against
    // what remains, so offset never passes length and the subtraction in the loop test cannot
    // wrap.
    size_t offset = 0;
    while (length - offset >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr header;
        std::memcpy(&header, notes + offset, sizeof header);
        offset += sizeof header;
        uint64_t nameSize = (uint64_t(header.n_namesz) + 3) & ~uint64_t(3);
        uint64_t descSize = (uint64_t(header.n_descsz) + 3) & ~uint64_t(3);
        // The sizes are compared as remainders rather than sums, so huge sizes from a broken note
        // cannot overflow past the check.
        if (nameSize > length - offset || descSize > length - offset - nameSize) return false;
        const uint8_t* name = notes + offset;
        const uint8_t* desc = name + nameSize;
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 &&
            header.n_descsz > 0) {
            // A build-id longer than the buildId field is cut to fit.
            out.buildIdLength = header.n_descsz < sizeof out.buildId ? header.n_descsz : sizeof out.buildId;
            std::memcpy(out.buildId, desc, out.buildIdLength);
            return true;
        }
        offset += nameSize + descSize;
    }
    return false;
}

void ElfImageFinishIdentity(ImageFacts& out, const uint8_t* executable, size_t executableLength) {
    if (out.buildIdLength > 0) {
        std::memset(out.uuid, 0, sizeof out.uuid);
        // The uuid is the build-id's first 16 bytes, zero-filled when the build-id is shorter; a
        // 20-byte build-id gives its first 16.
        std::memcpy(out.uuid, out.buildId, out.buildIdLength < 16 ? out.buildIdLength : 16);
        out.uuidFromBuildId = true;
    } else {
        // Without a build-id, the uuid is the MD5 of the first executable segment's file bytes, or
        // of nothing when there is no such segment.
        auto digest = security::md5(std::span<const uint8_t>(executable, executable ? executableLength : 0));
        std::memcpy(out.uuid, digest.data(), 16);
        out.uuidFromBuildId = false;
    }
    uuidText(out.uuid, out.uuidText);
    out.architecture = hostArchitecture();
}

struct ElfImageAddressSearch {
    uintptr_t address;
    ImageFacts* out;
    char* path;
    size_t capacity;
    bool found;
};

int ElfImageVisitForAddress(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ElfImageAddressSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        // The address belongs to this image when it falls in a loaded segment's memory range,
        // start included and end excluded; returning 1 ends the iteration.
        if (search->address >= start && search->address < start + ph.p_memsz) {
            search->found = loadedImageFacts(*info, *search->out);
            if (search->path) copyText(search->path, search->capacity, info->dlpi_name);
            return 1;
        }
    }
    return 0;
}

int ElfImageVisitFirst(dl_phdr_info* info, size_t, void* data) {
    auto* search = static_cast<ElfImageAddressSearch*>(data);
    search->found = loadedImageFacts(*info, *search->out);
    return 1;  // the loader lists the main program first
}

}  // namespace

const char* hostArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

void uuidText(const uint8_t uuid[16], char out[33]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[uuid[i] >> 4];
        out[2 * i + 1] = kDigits[uuid[i] & 15];
    }
    out[32] = 0;
}

bool loadedImageFacts(const dl_phdr_info& info, ImageFacts& out) {
    // Resets out first, so nothing from an earlier call survives in it.
    out = ImageFacts{};
    uintptr_t lowest = UINTPTR_MAX, highest = 0;
    const uint8_t* executable = nullptr;
    size_t executableLength = 0;
    for (int i = 0; i < info.dlpi_phnum; ++i) {
        const auto& ph = info.dlpi_phdr[i];
        if (ph.p_type == PT_LOAD) {
            if (ph.p_vaddr < lowest) lowest = ph.p_vaddr;
            if (ph.p_vaddr + ph.p_memsz > highest) highest = ph.p_vaddr + ph.p_memsz;
            // Only the first executable segment is kept for hashing.
            if ((ph.p_flags & PF_X) && !executable) {
                executable = reinterpret_cast<const uint8_t*>(info.dlpi_addr + ph.p_vaddr);
                executableLength = ph.p_filesz;
            }
        } else if (ph.p_type == PT_GNU_EH_FRAME) {
            out.ehFrameHeader = info.dlpi_addr + ph.p_vaddr;
        } else if (ph.p_type == PT_NOTE && out.buildIdLength == 0) {
            ElfImageBuildIdFromNotes(reinterpret_cast<const uint8_t*>(info.dlpi_addr + ph.p_vaddr),
                                     ph.p_filesz, out);
        }
    }
    // An image with no PT_LOAD segment gives no facts.
    if (lowest == UINTPTR_MAX) return false;
    out.base = info.dlpi_addr + lowest;
    out.size = highest - lowest;
    ElfImageFinishIdentity(out, executable, executableLength);
    return true;
}

bool loadedImageFactsForAddress(uintptr_t address, ImageFacts& out, char* path, size_t capacity) {
    ElfImageAddressSearch search{address, &out, path, capacity, false};
    if (path && capacity) path[0] = 0;
    dl_iterate_phdr(ElfImageVisitForAddress, &search);
    return search.found;
}

bool mainExecutableFacts(ImageFacts& out) {
    ElfImageAddressSearch search{0, &out, nullptr, 0, false};
    dl_iterate_phdr(ElfImageVisitFirst, &search);
    return search.found;
}

bool fileImageFacts(const uint8_t* bytes, size_t length, ImageFacts& out) {
    out = ImageFacts{};
    if (!bytes || length < sizeof(Elf64_Ehdr)) return false;
    Elf64_Ehdr header;
    std::memcpy(&header, bytes, sizeof header);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr) ||
        header.e_phnum == 0)
        return false;
    // The program header table must lie wholly inside the bytes; the check uses a subtraction so
    // the sum cannot wrap.
    if (header.e_phoff > length || uint64_t(header.e_phnum) * sizeof(Elf64_Phdr) > length - header.e_phoff)
        return false;
    uint64_t lowest = UINT64_MAX, highest = 0;
    const uint8_t* executable = nullptr;
    size_t executableLength = 0;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr ph;
        std::memcpy(&ph, bytes + header.e_phoff + size_t(i) * sizeof ph, sizeof ph);
        // Segments whose file bytes fall outside the buffer still count for base and size, but
        // they are never hashed or scanned for notes.
        bool inFile = ph.p_offset <= length && ph.p_filesz <= length - ph.p_offset;
        if (ph.p_type == PT_LOAD) {
            if (ph.p_memsz > UINT64_MAX - ph.p_vaddr) return false;
            if (ph.p_vaddr < lowest) lowest = ph.p_vaddr;
            if (ph.p_vaddr + ph.p_memsz > highest) highest = ph.p_vaddr + ph.p_memsz;
            if ((ph.p_flags & PF_X) && !executable && inFile) {
                executable = bytes + ph.p_offset;
                executableLength = ph.p_filesz;
            }
        } else if (ph.p_type == PT_GNU_EH_FRAME) {
            // Addresses here are the file's own virtual addresses, with no load bias.
            out.ehFrameHeader = ph.p_vaddr;
        } else if (ph.p_type == PT_NOTE && out.buildIdLength == 0 && inFile) {
            ElfImageBuildIdFromNotes(bytes + ph.p_offset, ph.p_filesz, out);
        }
    }
    if (lowest == UINT64_MAX) return false;
    out.base = uintptr_t(lowest);
    out.size = highest - lowest;
    ElfImageFinishIdentity(out, executable, executableLength);
    return true;
}

size_t mainExecutablePath(char* out, size_t capacity) {
    if (!out || capacity == 0) return 0;
    // One byte is held back for the 0 that readlink does not write. A longer path is cut short,
    // and a failure gives an empty text.
    long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", out, capacity - 1);
    if (n < 0) n = 0;
    out[n] = 0;
    return size_t(n);
}

}  // namespace crashrt
