#include "platform/audio/RealtimeSignal.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace audio {

namespace {
long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}
}  // namespace

void RealtimeSignal::post() {
    if (posted_.exchange(1) == 0 && sleeping_.load() != 0) futex(&posted_, FUTEX_WAKE_PRIVATE, 1);
}

void RealtimeSignal::wait() {
    for (;;) {
        if (posted_.exchange(0) != 0) return;
        sleeping_.fetch_add(1);
        // Sleeps only while posted_ is still 0: a post between the exchange above and
        // here makes the call return at once.
        futex(&posted_, FUTEX_WAIT_PRIVATE, 0);
        sleeping_.fetch_sub(1);
    }
}

}  // namespace audio
