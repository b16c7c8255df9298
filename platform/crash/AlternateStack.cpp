/*
 * Gives the calling thread a signal stack of its own. It maps kSize plus one page, makes the
 * lowest page inaccessible, and hands the rest to sigaltstack. It then records the mapping in a
 * thread_local holder, whose destructor disables the stack and unmaps it when the thread ends. An
 * alternate stack the thread already has is left alone, and nothing is mapped then.
 */
#include "platform/crash/AlternateStack.h"

#include <signal.h>
#include <unistd.h>

#include <cstdint>

#include "platform/crash/GuardedMapping.h"

namespace crashrt {

namespace {

struct AlternateStackHolder {
    void* mapping = nullptr;
    size_t mappingSize = 0;
    ~AlternateStackHolder() {
        if (!mapping) return;
        stack_t disable{};
        disable.ss_flags = SS_DISABLE;
        sigaltstack(&disable, nullptr);
        unmapPages(mapping, mappingSize);
    }
};

thread_local AlternateStackHolder tAlternateStack;

}  // namespace

bool AlternateStack::installOnCurrentThread() {
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return true;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    size_t size = kSize + page;
    int error = 0;
    void* mapping = mapPages(size, &error);
    if (!mapping) return false;
    if (protectPages(mapping, page, PageAccess::None) != 0) {
        unmapPages(mapping, size);
        return false;
    }
    stack_t ours{};
    // The stack starts just above the guard page, and stacks grow down, so an overrun runs into
    // the inaccessible page.
    ours.ss_sp = static_cast<char*>(mapping) + page;
    ours.ss_size = kSize;
    if (sigaltstack(&ours, nullptr) != 0) {
        unmapPages(mapping, size);
        return false;
    }
    tAlternateStack.mapping = mapping;
    tAlternateStack.mappingSize = size;
    return true;
}

}  // namespace crashrt
