// The first byte picks one of the 31 message decoders; the rest is the message.
#include "analytics/messages/NanoFuzzCheck.h"
#include "analytics/messages/NanoMessageTables.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    NanoFuzzCheck(*kNanoMessageTypes[data[0] % kNanoMessageTypeCount], data + 1, size - 1);
    return 0;
}
