/*
 * Maps, reprotects and unmaps anonymous pages with raw system calls and turns each failure into
 * its errno value; callers pass protectPages and unmapPages the address that mapPages returned and
 * ranges inside that mapping.
 */
#include "platform/crash/GuardedMapping.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace crashrt {

void* mapPages(size_t size, int* error) {
    long result =
        syscall(SYS_mmap, nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0L);
    if (result == -1) {
        if (error) *error = errno;
        return nullptr;
    }
    if (error) *error = 0;
    return reinterpret_cast<void*>(result);
}

int protectPages(void* address, size_t size, PageAccess access) {
    // Any value other than None and ReadOnly gives read and write access.
    int prot = access == PageAccess::None       ? PROT_NONE
               : access == PageAccess::ReadOnly ? PROT_READ
                                                : PROT_READ | PROT_WRITE;
    return syscall(SYS_mprotect, address, size, prot) == 0 ? 0 : errno;
}

int unmapPages(void* address, size_t size) {
    return syscall(SYS_munmap, address, size) == 0 ? 0 : errno;
}

}  // namespace crashrt
