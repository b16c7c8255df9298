// zvz-allocation-counter: an LD_PRELOAD interposer for the crash-capture tests. It counts
// the calls to the allocator and to mutex locking made by one thread between
// zvz_allocation_counter_begin() and zvz_allocation_counter_end(), so a test can show that
// the crash dump neither allocates nor locks while other threads churn the allocator.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {

thread_local bool tZVZAllocationCounting = false;
std::atomic<long> gZVZAllocationCalls{0};
using ZVZMutexLock = int (*)(pthread_mutex_t*);
std::atomic<ZVZMutexLock> gZVZRealMutexLock{nullptr};
std::atomic<ZVZMutexLock> gZVZRealMutexTryLock{nullptr};

void zvzAllocationCount() {
    if (tZVZAllocationCounting) gZVZAllocationCalls.fetch_add(1, std::memory_order_relaxed);
}

// The real function, found on first use (dlsym neither locks a pthread mutex nor
// allocates through these wrappers' counters on other threads).
ZVZMutexLock zvzAllocationReal(std::atomic<ZVZMutexLock>& slot, const char* name) {
    ZVZMutexLock real = slot.load(std::memory_order_acquire);
    if (!real) {
        real = reinterpret_cast<ZVZMutexLock>(dlsym(RTLD_NEXT, name));
        slot.store(real, std::memory_order_release);
    }
    return real;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void zvz_allocation_counter_begin() {
    gZVZAllocationCalls.store(0);
    tZVZAllocationCounting = true;
}

__attribute__((visibility("default"))) long zvz_allocation_counter_end() {
    tZVZAllocationCounting = false;
    return gZVZAllocationCalls.load();
}

__attribute__((visibility("default"))) void* malloc(size_t size) {
    zvzAllocationCount();
    return __libc_malloc(size);
}
__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
    zvzAllocationCount();
    return __libc_calloc(count, size);
}
__attribute__((visibility("default"))) void* realloc(void* pointer, size_t size) {
    zvzAllocationCount();
    return __libc_realloc(pointer, size);
}
__attribute__((visibility("default"))) void free(void* pointer) {
    zvzAllocationCount();
    __libc_free(pointer);
}
__attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
    zvzAllocationCount();
    return zvzAllocationReal(gZVZRealMutexLock, "pthread_mutex_lock")(mutex);
}
__attribute__((visibility("default"))) int pthread_mutex_trylock(pthread_mutex_t* mutex) {
    zvzAllocationCount();
    return zvzAllocationReal(gZVZRealMutexTryLock, "pthread_mutex_trylock")(mutex);
}
}
