#include "platform/dispatch/CurrentQueueLabel.h"

#include <pthread.h>

namespace dispatch {

namespace {
// Initial-exec: the thread's static TLS block, read without a call into the dynamic
// loader (which may allocate), so the read is safe inside a signal handler.
__thread const char* tCurrentQueueLabel __attribute__((tls_model("initial-exec"))) = nullptr;

// Never destroyed: a queue may end while exit handlers run. A forked child gets it unlocked.
std::mutex& labelLifetime() {
    static std::mutex* m = [] {
        auto* made = new std::mutex;
        pthread_atfork([] { labelLifetime().lock(); }, [] { labelLifetime().unlock(); },
                       [] { labelLifetime().unlock(); });
        return made;
    }();
    return *m;
}
}  // namespace

const char* currentQueueLabel() noexcept {
    return tCurrentQueueLabel;
}

namespace detail {

const char* const* currentQueueLabelSlot() noexcept {
    return &tCurrentQueueLabel;
}

LabelLock::LabelLock() : lock_(labelLifetime()) {}

LabelLock::~LabelLock() = default;

const char* LabelLock::read(const char* const* slot) const noexcept {
    // (Acquire, as the owner releases: the text it points to was written before.)
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// The owning thread writes its slot atomically, as other threads read it.
CurrentQueueLabelScope::CurrentQueueLabelScope(const char* label) noexcept : outer_(tCurrentQueueLabel) {
    __atomic_store_n(&tCurrentQueueLabel, label, __ATOMIC_RELEASE);
}

CurrentQueueLabelScope::~CurrentQueueLabelScope() {
    __atomic_store_n(&tCurrentQueueLabel, outer_, __ATOMIC_RELEASE);
}

}  // namespace detail

}  // namespace dispatch
