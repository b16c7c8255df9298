#include "platform/foundation/LazyLibrary.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace fnd {

void LazyLibrary::load() {
    if (loaded()) return;
    std::lock_guard lock(mutex_);
    if (loaded_.load(std::memory_order_relaxed)) return;
    std::vector<void*> handles(sonameCount_);
    for (size_t i = 0; i < sonameCount_; ++i) {
        // RTLD_LOCAL: the set's names stay out of the global scope, where the program's
        // entries of the same names are not visible anyway (they are hidden).
        handles[i] = ::dlopen(sonames_[i], RTLD_NOW | RTLD_LOCAL);
        if (!handles[i]) {
            const char* reason = ::dlerror();
            std::fprintf(stderr, "larkspan: cannot load %s: %s\n", what_, reason ? reason : "unknown error");
            std::abort();
        }
    }
    for (size_t f = 0; f < functionCount_; ++f) {
        void* target = nullptr;
        for (size_t i = sonameCount_; i-- > 0 && !target;) target = ::dlsym(handles[i], functions_[f].name);
        if (!target) {
            std::fprintf(stderr, "larkspan: %s lacks a function the player calls: %s\n", what_, functions_[f].name);
            std::abort();
        }
        __atomic_store_n(functions_[f].slot, target, __ATOMIC_RELEASE);
    }
    loaded_.store(true, std::memory_order_release);
}

}  // namespace fnd

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LAZY_LIBRARY_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define LAZY_LIBRARY_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(LAZY_LIBRARY_ASAN)
#define LAZY_LIBRARY_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(LAZY_LIBRARY_TSAN)
#define LAZY_LIBRARY_TSAN 1
#endif

#if defined(LAZY_LIBRARY_ASAN) || defined(LAZY_LIBRARY_TSAN)
// Read by the sanitizer runtime before anything else runs. With the interception of
// __tls_get_addr off, the runtime no longer keeps its own list of run-time-loaded
// libraries' thread-local blocks, whose bounds it guesses (see LazyLibrary.h). Nothing is
// lost: the C library allocates each block through the sanitizer's malloc, called from the
// dynamic linker; the leak checker scans every allocation the dynamic linker made as a
// root, and ThreadSanitizer starts every allocation with clean state.
#if defined(LAZY_LIBRARY_TSAN)
extern "C" const char* __tsan_default_options() { return "intercept_tls_get_addr=0"; }
#else
extern "C" const char* __lsan_default_options() { return "intercept_tls_get_addr=0"; }
#endif
#endif
