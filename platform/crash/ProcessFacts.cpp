/*
 * Reads crash-time facts with raw system calls and stack buffers: small /proc files are read whole
 * and scanned by hand for decimal fields, this process's memory is copied through process_vm_readv
 * so a bad address gives false rather than a fault, and statfs gives storage sizes. Each reader
 * reports success as a bool, and on failure its outputs may already be partly written.
 */
#include "platform/crash/ProcessFacts.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace crashrt {

namespace {

// Reads a small /proc file into buffer (NUL-terminated); its length or -1.
long processFactsReadFile(const char* path, char* buffer, size_t capacity) {
    int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0) return -1;
    size_t total = 0;
    // One byte is kept for the terminator; a file longer than capacity minus one is cut there.
    while (total + 1 < capacity) {
        long n = syscall(SYS_read, fd, buffer + total, capacity - 1 - total);
        // An interrupted read is retried; end of file or any other error ends the loop with what
        // was read so far.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += size_t(n);
    }
    syscall(SYS_close, fd);
    buffer[total] = 0;
    return long(total);
}

}  // namespace

bool readMemory(const void* source, void* destination, size_t length) {
    if (reinterpret_cast<uintptr_t>(source) < 4096 || !destination) return false;
    if (length == 0) return true;
    iovec local{destination, length};
    iovec remote{const_cast<void*>(source), length};
    // The counts and flags are unsigned long to the kernel: pass them at full width (an int
    // in a variadic call leaves the register's upper half undefined).
    long n = syscall(SYS_process_vm_readv, syscall(SYS_getpid), &local, 1UL, &remote, 1UL, 0UL);
    // A partial copy, such as a range running into an unmapped page, returns fewer bytes and so
    // gives false.
    return n == long(length);
}

bool parseMeminfoValue(const char* text, size_t length, const char* key, uint64_t* bytes) {
    size_t keyLength = std::strlen(key);
    size_t line = 0;
    while (line < length) {
        // A key matches only at a line start and only when ':' follows at once, so "Active" skips
        // "Active(anon):"; the length test keeps that ':' position in bounds.
        if (length - line > keyLength && std::memcmp(text + line, key, keyLength) == 0 &&
            text[line + keyLength] == ':') {
            size_t i = line + keyLength + 1;
            while (i < length && text[i] == ' ') ++i;
            // A found key with no digits after it gives false, without searching later lines.
            if (i >= length || text[i] < '0' || text[i] > '9') return false;
            // The file gives kB: "MemFree:  1234 kB" yields 1234 × 1024 = 1263616 bytes.
            uint64_t value = 0;
            for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i)
                value = value * 10 + uint64_t(text[i] - '0');
            *bytes = value * 1024;
            return true;
        }
        while (line < length && text[line] != '\n') ++line;
        ++line;
    }
    return false;
}

bool readHostMemory(HostMemory* out) {
    if (!out) return false;
    char buffer[8192];
    long length = processFactsReadFile("/proc/meminfo", buffer, sizeof(buffer));
    if (length <= 0) return false;
    uint64_t unevictable = 0, locked = 0;
    // The three required keys short-circuit: the first missing one stops parsing and leaves the
    // later fields unwritten.
    bool ok = parseMeminfoValue(buffer, size_t(length), "Active", &out->active) &&
              parseMeminfoValue(buffer, size_t(length), "Inactive", &out->inactive) &&
              parseMeminfoValue(buffer, size_t(length), "MemFree", &out->free);
    parseMeminfoValue(buffer, size_t(length), "Unevictable", &unevictable);
    parseMeminfoValue(buffer, size_t(length), "Mlocked", &locked);
    // Missing optional keys stay 0; wired takes the larger value, so Unevictable 4096 kB and
    // Mlocked 1024 kB give 4194304 bytes.
    out->wired = unevictable > locked ? unevictable : locked;
    return ok;
}

bool readProcessUsage(ProcessUsage* out) {
    if (!out) return false;
    char buffer[256];
    long length = processFactsReadFile("/proc/self/statm", buffer, sizeof(buffer));
    if (length <= 0) return false;
    uint64_t fields[2] = {0, 0};
    long i = 0;
    // statm's first two fields are the total and resident sizes in pages.
    for (int field = 0; field < 2; ++field) {
        while (i < length && buffer[i] == ' ') ++i;
        if (i >= length || buffer[i] < '0' || buffer[i] > '9') return false;
        for (; i < length && buffer[i] >= '0' && buffer[i] <= '9'; ++i)
            fields[field] = fields[field] * 10 + uint64_t(buffer[i] - '0');
    }
    uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    // Pages to bytes: 2500 pages at 4096 bytes give 10240000.
    out->virtualBytes = fields[0] * page;
    out->residentBytes = fields[1] * page;
    rusage usage{};
    // A getrusage failure returns false after the sizes are already stored.
    if (syscall(SYS_getrusage, RUSAGE_SELF, &usage) != 0) return false;
    out->userMicroseconds = uint64_t(usage.ru_utime.tv_sec) * 1000000 + uint64_t(usage.ru_utime.tv_usec);
    out->systemMicroseconds = uint64_t(usage.ru_stime.tv_sec) * 1000000 + uint64_t(usage.ru_stime.tv_usec);
    return true;
}

bool readStorage(const char* path, uint64_t* freeBytes, uint64_t* totalBytes) {
    if (!path || !freeBytes || !totalBytes) return false;
    struct statfs facts {};
    // f_bavail counts blocks available to unprivileged users and f_blocks all blocks, both in
    // units of f_bsize.
    if (syscall(SYS_statfs, path, &facts) != 0) return false;
    *freeBytes = uint64_t(facts.f_bavail) * uint64_t(facts.f_bsize);
    *totalBytes = uint64_t(facts.f_blocks) * uint64_t(facts.f_bsize);
    return true;
}

}  // namespace crashrt
