/*
 * Answers host questions from the auxiliary vector, the uname call and one sysfs file, always
 * writing into the caller's buffers. copyText and readSmallFile are the shared helpers that bound
 * every text to capacity - 1 bytes plus a terminator, and hardwareModel builds on readSmallFile.
 */
#include "platform/crash/HostFacts.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>

namespace crashrt {

size_t pageSize() {
    return size_t(getauxval(AT_PAGESZ));
}

bool kernelNames(KernelNames& out) {
    struct utsname names;
    // Only sysname's size is checked at compile time; any longer uname field is cut by copyText to
    // 64 characters.
    static_assert(sizeof(names.sysname) <= sizeof(out.sysname));
    out = KernelNames{};
    if (syscall(SYS_uname, &names) != 0) return false;
    copyText(out.sysname, sizeof out.sysname, names.sysname);
    copyText(out.nodename, sizeof out.nodename, names.nodename);
    copyText(out.release, sizeof out.release, names.release);
    copyText(out.version, sizeof out.version, names.version);
    copyText(out.machine, sizeof out.machine, names.machine);
    return true;
}

size_t copyText(char* out, size_t capacity, const char* text) {
    // A null or zero-sized buffer gets nothing written, not even a terminator; a null text gives
    // an empty string.
    if (!out || capacity == 0) return 0;
    size_t n = 0;
    if (text)
        while (n + 1 < capacity && text[n]) {
            out[n] = text[n];
            ++n;
        }
    out[n] = 0;
    return n;
}

long readSmallFile(const char* path, char* out, size_t capacity) {
    if (!out || capacity == 0) return -1;
    out[0] = 0;
    int fd = int(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return -1;
    size_t total = 0;
    // Reads until end of file or until one byte is left for the terminator; a read interrupted by
    // a signal (EINTR) is retried, and any other error clears the buffer and closes the
    // descriptor.
    while (total + 1 < capacity) {
        long n = syscall(SYS_read, fd, out + total, capacity - 1 - total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            syscall(SYS_close, fd);
            out[0] = 0;
            return -1;
        }
        if (n == 0) break;
        total += size_t(n);
    }
    out[total] = 0;
    syscall(SYS_close, fd);
    return long(total);
}

bool hardwareModel(char* out, size_t capacity) {
    if (!out || capacity == 0) return false;
    long n = readSmallFile("/sys/class/dmi/id/product_name", out, capacity);
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == ' ' || out[n - 1] == '\t' || out[n - 1] == '\r'))
        out[--n] = 0;
    if (n <= 0) {
        copyText(out, capacity, "(failed)");
        return false;
    }
    return true;
}

}  // namespace crashrt
