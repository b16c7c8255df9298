// libFuzzer target: secure unarchiving of arbitrary bytes, as plain values and as objects.
#include <cstddef>
#include <cstdint>

#include "platform/foundation/KeyedArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fnd::Data bytes(data, data + size);
    (void)fnd::unarchivedValue(bytes);
    (void)fnd::unarchivedValue({"NSDictionary", "NSDate"}, bytes);
    (void)fnd::unarchivedObject({"NSObject"}, bytes);
    return 0;
}
