#pragma once
// crashrt ELF image facts: where an image lies in memory, where its unwind table is, and
// the identity the crash reporter gives it.
//
// Identity ("uuid"): the first 16 bytes of the image's GNU build-id (NT_GNU_BUILD_ID),
// zero-padded when the build-id is shorter; an image without a build-id gets the MD5 of
// the bytes of its first executable segment. Written as 32 lowercase hex digits. Image
// records, symbolication and the build instance ID all use this one rule
// (docs/crash-reports.md), so the same build has the same identity in every process.
//
// Facts of a loaded image come from the program headers the dynamic loader reports:
// base = load bias + the lowest PT_LOAD address, size = up to the end of the highest
// PT_LOAD, ehFrameHeader = the PT_GNU_EH_FRAME segment's address. Facts of a mapped file
// use the same rules with a load bias of 0.
//
// The loaded-image lookups walk the loader's list (dl_iterate_phdr), which takes the
// loader's lock and may hash with OpenSSL: call them at start-up and at image events,
// not from a signal handler. The facts record itself is plain data a handler may read.

#include <link.h>

#include <cstddef>
#include <cstdint>

namespace crashrt {

// "x86_64" on this host, "arm64" on 64-bit ARM.
const char* hostArchitecture();

struct ImageFacts {
    uintptr_t base = 0;
    uint64_t size = 0;
    uintptr_t ehFrameHeader = 0;  // 0 when the image has no PT_GNU_EH_FRAME
    uint8_t buildId[64] = {};
    size_t buildIdLength = 0;  // 0 when the image has no build-id
    uint8_t uuid[16] = {};
    char uuidText[33] = {};
    bool uuidFromBuildId = false;
    const char* architecture = nullptr;
};

// Facts of a loaded image from the loader's description of it.
bool loadedImageFacts(const dl_phdr_info& info, ImageFacts& out);
// Facts of the loaded image containing address; path (when given) receives its file
// path ("" for the main program, whose path is mainExecutablePath()). False when no
// loaded image contains it.
bool loadedImageFactsForAddress(uintptr_t address, ImageFacts& out, char* path = nullptr,
                                size_t capacity = 0);
// Facts of the main program as loaded.
bool mainExecutableFacts(ImageFacts& out);
// Facts of an ELF file's bytes (untrusted: every offset is checked). False when the bytes
// are not a complete 64-bit little-endian ELF file with program headers.
bool fileImageFacts(const uint8_t* bytes, size_t length, ImageFacts& out);

// The main program's path, from /proc/self/exe; its length, 0 when unreadable.
// Async-signal-safe.
size_t mainExecutablePath(char* out, size_t capacity);

// 32 lowercase hex digits of 16 bytes, NUL-terminated (33 bytes). Async-signal-safe.
void uuidText(const uint8_t uuid[16], char out[33]);

}  // namespace crashrt
