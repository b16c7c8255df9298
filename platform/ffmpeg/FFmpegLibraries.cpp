#include "platform/ffmpeg/FFmpegLibraries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
#include <libswresample/version.h>
#include <libswscale/version.h>
}

// Each listed function gets a slot holding where calls go (filled by the assembler, so it is
// right before any initialiser runs), a public entry of the function's
// own name that jumps through the slot, and a first-use thunk that the slot holds until
// the function is resolved. The entries are hidden: the executable's own calls bind to
// them, while FFmpeg's libraries, once loaded, keep calling each other directly.
extern "C" {
__attribute__((visibility("hidden"))) void ffmpegLibrariesResolve(void** slot);
__attribute__((visibility("hidden"))) void ffmpegLibrariesFirstCall();
#define LK_FFMPEG_SYMBOL(name) extern __attribute__((visibility("hidden"))) void* ffmpegLibrariesSlot_##name;
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_FFMPEG_SYMBOL
}

#if !defined(__x86_64__)
#error "FFmpegLibraries' entries are written for x86-64"
#endif

#define LK_FFMPEG_SYMBOL(name)                                                         \
    asm(".text\n"                                                                      \
        ".globl " #name "\n"                                                           \
        ".hidden " #name "\n"                                                          \
        ".type " #name ", @function\n"                                                 \
        ".p2align 4\n" #name ":\n"                                                     \
        "    jmp *ffmpegLibrariesSlot_" #name "(%rip)\n"                              \
        ".size " #name ", .-" #name "\n"                                               \
        ".globl ffmpegLibrariesThunk_" #name "\n"                                      \
        ".hidden ffmpegLibrariesThunk_" #name "\n"                                     \
        ".type ffmpegLibrariesThunk_" #name ", @function\n"                            \
        "ffmpegLibrariesThunk_" #name ":\n"                                            \
        "    leaq ffmpegLibrariesSlot_" #name "(%rip), %r11\n"                        \
        "    jmp ffmpegLibrariesFirstCall\n"                                           \
        ".size ffmpegLibrariesThunk_" #name ", .-ffmpegLibrariesThunk_" #name "\n"      \
        ".data\n"                                                                      \
        ".p2align 3\n"                                                                 \
        ".globl ffmpegLibrariesSlot_" #name "\n"                                       \
        ".hidden ffmpegLibrariesSlot_" #name "\n"                                      \
        ".type ffmpegLibrariesSlot_" #name ", @object\n"                               \
        "ffmpegLibrariesSlot_" #name ":\n"                                             \
        "    .quad ffmpegLibrariesThunk_" #name "\n"                                   \
        ".size ffmpegLibrariesSlot_" #name ", 8\n"                                     \
        ".text\n");
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_FFMPEG_SYMBOL

// The first call of a function: r11 holds its slot; the argument registers (integer, vector
// and al for variadic calls) are kept across the resolve, then the call goes on to FFmpeg's
// function as if it had been called directly. Entered with the stack 8 bytes off 16-byte
// alignment (the caller's return address); eight pushes keep it so, 136 bytes align it.
asm(".text\n"
    ".globl ffmpegLibrariesFirstCall\n"
    ".hidden ffmpegLibrariesFirstCall\n"
    ".type ffmpegLibrariesFirstCall, @function\n"
    ".p2align 4\n"
    "ffmpegLibrariesFirstCall:\n"
    "    .cfi_startproc\n"
    "    pushq %r11\n    .cfi_adjust_cfa_offset 8\n"
    "    pushq %rdi\n    .cfi_adjust_cfa_offset 8\n"
    "    pushq %rsi\n    .cfi_adjust_cfa_offset 8\n"
    "    pushq %rdx\n    .cfi_adjust_cfa_offset 8\n"
    "    pushq %rcx\n    .cfi_adjust_cfa_offset 8\n"
    "    pushq %r8\n     .cfi_adjust_cfa_offset 8\n"
    "    pushq %r9\n     .cfi_adjust_cfa_offset 8\n"
    "    pushq %rax\n    .cfi_adjust_cfa_offset 8\n"
    "    subq $136, %rsp\n    .cfi_adjust_cfa_offset 136\n"
    "    movdqu %xmm0, 0(%rsp)\n"
    "    movdqu %xmm1, 16(%rsp)\n"
    "    movdqu %xmm2, 32(%rsp)\n"
    "    movdqu %xmm3, 48(%rsp)\n"
    "    movdqu %xmm4, 64(%rsp)\n"
    "    movdqu %xmm5, 80(%rsp)\n"
    "    movdqu %xmm6, 96(%rsp)\n"
    "    movdqu %xmm7, 112(%rsp)\n"
    "    movq %r11, %rdi\n"
    "    call ffmpegLibrariesResolve\n"
    "    movdqu 0(%rsp), %xmm0\n"
    "    movdqu 16(%rsp), %xmm1\n"
    "    movdqu 32(%rsp), %xmm2\n"
    "    movdqu 48(%rsp), %xmm3\n"
    "    movdqu 64(%rsp), %xmm4\n"
    "    movdqu 80(%rsp), %xmm5\n"
    "    movdqu 96(%rsp), %xmm6\n"
    "    movdqu 112(%rsp), %xmm7\n"
    "    addq $136, %rsp\n    .cfi_adjust_cfa_offset -136\n"
    "    popq %rax\n    .cfi_adjust_cfa_offset -8\n"
    "    popq %r9\n     .cfi_adjust_cfa_offset -8\n"
    "    popq %r8\n     .cfi_adjust_cfa_offset -8\n"
    "    popq %rcx\n    .cfi_adjust_cfa_offset -8\n"
    "    popq %rdx\n    .cfi_adjust_cfa_offset -8\n"
    "    popq %rsi\n    .cfi_adjust_cfa_offset -8\n"
    "    popq %rdi\n    .cfi_adjust_cfa_offset -8\n"
    "    popq %r11\n    .cfi_adjust_cfa_offset -8\n"
    "    jmp *(%r11)\n"
    "    .cfi_endproc\n"
    ".size ffmpegLibrariesFirstCall, .-ffmpegLibrariesFirstCall\n");

namespace media {

namespace {

#define FFMPEG_LIBRARIES_STR2(x) #x
#define FFMPEG_LIBRARIES_STR(x) FFMPEG_LIBRARIES_STR2(x)

// In load order: each after the ones it needs.
const char* const ffmpegLibrariesNames[] = {
    "libavutil.so." FFMPEG_LIBRARIES_STR(LIBAVUTIL_VERSION_MAJOR),
    "libswresample.so." FFMPEG_LIBRARIES_STR(LIBSWRESAMPLE_VERSION_MAJOR),
    "libswscale.so." FFMPEG_LIBRARIES_STR(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." FFMPEG_LIBRARIES_STR(LIBAVCODEC_VERSION_MAJOR),
    "libavformat.so." FFMPEG_LIBRARIES_STR(LIBAVFORMAT_VERSION_MAJOR),
};
constexpr size_t ffmpegLibrariesCount = sizeof ffmpegLibrariesNames / sizeof ffmpegLibrariesNames[0];

struct FFmpegLibrariesEntry {
    void** slot;
    const char* name;
};

const FFmpegLibrariesEntry ffmpegLibrariesEntries[] = {
#define LK_FFMPEG_SYMBOL(name) {&ffmpegLibrariesSlot_##name, #name},
#include "platform/ffmpeg/FFmpegSymbols.h"
#undef LK_FFMPEG_SYMBOL
};

std::mutex ffmpegLibrariesMutex;
std::atomic<bool> ffmpegLibrariesLoaded{false};
void* ffmpegLibrariesHandles[ffmpegLibrariesCount];

[[noreturn]] void ffmpegLibrariesFail(const char* what, const char* detail) {
    std::fprintf(stderr, "larkspan: %s: %s\n", what, detail ? detail : "unknown error");
    std::abort();
}

// Loads every library and points every slot at its function. Called with the mutex held.
void ffmpegLibrariesLoadLocked() {
    if (ffmpegLibrariesLoaded.load(std::memory_order_relaxed)) return;
    for (size_t i = 0; i < ffmpegLibrariesCount; ++i) {
        // RTLD_LOCAL: FFmpeg's names stay out of the global scope, where the executable's
        // entries of the same names are not visible anyway (they are hidden).
        ffmpegLibrariesHandles[i] = ::dlopen(ffmpegLibrariesNames[i], RTLD_NOW | RTLD_LOCAL);
        if (!ffmpegLibrariesHandles[i]) ffmpegLibrariesFail("cannot load FFmpeg", ::dlerror());
    }
    for (const FFmpegLibrariesEntry& entry : ffmpegLibrariesEntries) {
        void* target = nullptr;
        for (size_t i = ffmpegLibrariesCount; i-- > 0 && !target;)
            target = ::dlsym(ffmpegLibrariesHandles[i], entry.name);
        if (!target) ffmpegLibrariesFail("FFmpeg lacks a function the player calls", entry.name);
        __atomic_store_n(entry.slot, target, __ATOMIC_RELEASE);
    }
    ffmpegLibrariesLoaded.store(true, std::memory_order_release);
}

}  // namespace

bool FFmpegLibraries::loaded() { return ffmpegLibrariesLoaded.load(std::memory_order_acquire); }

void FFmpegLibraries::load() {
    if (loaded()) return;
    std::lock_guard lock(ffmpegLibrariesMutex);
    ffmpegLibrariesLoadLocked();
}

}  // namespace media

extern "C" void ffmpegLibrariesResolve(void** slot) {
    (void)slot;  // every slot is filled at once
    media::FFmpegLibraries::load();
}
