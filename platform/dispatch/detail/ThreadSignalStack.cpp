/*
 * Gives the calling thread an alternate signal stack. The mapping has one extra page, made
 * inaccessible, below the stack. The mapping is recorded in a thread_local holder whose destructor
 * disables the stack and unmaps it when the thread exits.
 */
#include "platform/dispatch/detail/ThreadSignalStack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace dispatch::detail {

namespace {

constexpr size_t kThreadSignalStackSize = 64 * 1024;

struct ThreadSignalStackHolder {
    void* mapping = nullptr;
    size_t size = 0;
    ~ThreadSignalStackHolder() {
        if (!mapping) return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        munmap(mapping, size);
    }
};

thread_local ThreadSignalStackHolder tThreadSignalStack;

}  // namespace

void installThreadSignalStack() noexcept {
    stack_t current{};
    // When the thread already has an enabled alternate stack it keeps it, and the holder stays
    // empty, so its destructor does nothing.
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t size = kThreadSignalStackSize + page;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    stack_t ours{};
    ours.ss_sp = static_cast<char*>(mapping) + page;
    ours.ss_size = kThreadSignalStackSize;
    // On either failure the mapping is released and the thread goes on without an alternate stack.
    if (mprotect(mapping, page, PROT_NONE) != 0 || sigaltstack(&ours, nullptr) != 0) {
        munmap(mapping, size);
        return;
    }
    tThreadSignalStack.mapping = mapping;
    tThreadSignalStack.size = size;
}

}  // namespace dispatch::detail
