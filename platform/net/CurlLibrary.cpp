#include "platform/net/CurlLibrary.h"

#include "platform/foundation/LazyEntries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

// Each listed function gets an entry of its own name that jumps through a slot; the slot
// holds a first-call thunk until the library is loaded (LazyEntries.h).
extern "C" {
__attribute__((visibility("hidden"))) void curlLibraryResolve(void** slot);
#define LK_CURL_SYMBOL(name) LK_LAZY_SLOT_DECLARATION(curlLibrary, name)
#include "platform/net/CurlSymbols.h"
#undef LK_CURL_SYMBOL
}
#define LK_CURL_SYMBOL(name) LK_LAZY_ENTRY(curlLibrary, name)
#include "platform/net/CurlSymbols.h"
#undef LK_CURL_SYMBOL
LK_LAZY_FIRST_CALL(curlLibrary)

namespace net {

namespace {

// The soname of the ABI the headers describe (libcurl has kept 4 since 2006).
constexpr char curlLibraryName[] = "libcurl.so.4";

struct CurlLibraryEntry {
    void** slot;
    const char* name;
};

const CurlLibraryEntry curlLibraryEntries[] = {
#define LK_CURL_SYMBOL(name) {&curlLibrarySlot_##name, #name},
#include "platform/net/CurlSymbols.h"
#undef LK_CURL_SYMBOL
};

std::mutex curlLibraryMutex;
std::atomic<bool> curlLibraryLoaded{false};

[[noreturn]] void curlLibraryFail(const char* what, const char* detail) {
    std::fprintf(stderr, "larkspan: %s: %s\n", what, detail ? detail : "unknown error");
    std::abort();
}

}  // namespace

bool CurlLibrary::loaded() { return curlLibraryLoaded.load(std::memory_order_acquire); }

void CurlLibrary::load() {
    if (loaded()) return;
    std::lock_guard lock(curlLibraryMutex);
    if (curlLibraryLoaded.load(std::memory_order_relaxed)) return;
    void* handle = ::dlopen(curlLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (!handle) curlLibraryFail("cannot load libcurl", ::dlerror());
    for (const CurlLibraryEntry& entry : curlLibraryEntries) {
        void* target = ::dlsym(handle, entry.name);
        if (!target) curlLibraryFail("libcurl lacks a function the player calls", entry.name);
        __atomic_store_n(entry.slot, target, __ATOMIC_RELEASE);
    }
    curlLibraryLoaded.store(true, std::memory_order_release);
}

}  // namespace net

extern "C" void curlLibraryResolve(void** slot) {
    (void)slot;  // every slot is filled at once
    net::CurlLibrary::load();
}
