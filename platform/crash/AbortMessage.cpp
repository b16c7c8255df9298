#include "platform/crash/AbortMessage.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

#include "platform/crash/ProcessFacts.h"

namespace crashrt {

namespace {

// glibc's record: the size of its mapping, then the text with its 0 byte.
struct AbortMessageRecord {
    unsigned int size;
    char text[1];
};

// Where the C library keeps the pointer to its record; null until located (or when the
// library has none).
std::atomic<const void*> gAbortMessagePointer{nullptr};

}  // namespace

void AbortMessage::locate() {
    if (gAbortMessagePointer.load(std::memory_order_acquire)) return;
    gAbortMessagePointer.store(dlsym(RTLD_DEFAULT, "__abort_msg"), std::memory_order_release);
}

size_t AbortMessage::copy(char* out, size_t capacity) {
    if (!out || capacity == 0) return 0;
    out[0] = 0;
    const void* pointer = gAbortMessagePointer.load(std::memory_order_acquire);
    if (!pointer) return 0;
    uintptr_t record = 0;
    if (!readMemory(pointer, &record, sizeof(record)) || record == 0) return 0;
    const char* text = reinterpret_cast<const char*>(record) + offsetof(AbortMessageRecord, text);
    size_t length = 0;
    while (length + 1 < capacity) {
        char c = 0;
        if (!readMemory(text + length, &c, 1) || c == 0) break;
        out[length++] = c;
    }
    out[length] = 0;
    return length;
}

}  // namespace crashrt
