#pragma once
// crashrt host facts: the page size, the kernel's names and the hardware model.
//
// Every function here is async-signal-safe: raw system calls into the caller's buffers,
// no allocation, no locks, no stdio. Texts are always NUL-terminated and cut to the
// buffer's capacity.
//
// The model identifier, OS version and OS build the crash reporter reports are the phone
// profile's (fnd::Device), never the kernel's: these are facts of the Linux host only.

#include <cstddef>
#include <cstdint>

namespace crashrt {

// The size of a memory page (from the auxiliary vector); 0 when the kernel did not say.
size_t pageSize();

struct KernelNames {
    char sysname[65];
    char nodename[65];
    char release[65];
    char version[65];
    char machine[65];
};

// The kernel's uname; false (and empty texts) when the call fails.
bool kernelNames(KernelNames& out);

// The hardware model ("hw.model"): the DMI product name, trailing white space removed.
// Writes "(failed)" and answers false when it cannot be read or is empty.
bool hardwareModel(char* out, size_t capacity);

// Reads at most capacity - 1 bytes of a small file into out (NUL-terminated); the number
// of bytes read, or -1 when the file cannot be opened or read.
long readSmallFile(const char* path, char* out, size_t capacity);

// Copies text into out (at most capacity - 1 bytes, NUL-terminated); the length written.
size_t copyText(char* out, size_t capacity, const char* text);

}  // namespace crashrt
