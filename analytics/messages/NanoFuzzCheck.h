#pragma once
// What every fuzz target of the message layer checks for one input: the bytes decode or
// are refused cleanly; a decoded message encodes; its encoding decodes again and encodes
// to the same bytes. Decoder lines are captured (and dropped) so the run stays quiet.

#include <cstdint>
#include <cstdlib>

#include "analytics/messages/NanoLog.h"
#include "analytics/messages/NanoMessageCodec.h"

inline void NanoFuzzCheck(const NanoMessageType& type, const uint8_t* data, size_t size) {
    NanoLogCapture quiet;
    NanoMessageInfo first;
    NanoMessageInit(&first, type);
    if (!NanoMessageDecode(type, data, size, &first)) return;
    fnd::Data once;
    if (NanoMessageEncode(&first, &once) < 0) std::abort();  // a decoded message always encodes
    NanoMessageInfo second;
    NanoMessageInit(&second, type);
    if (!NanoMessageDecode(type, once.data(), once.size(), &second)) std::abort();
    fnd::Data twice;
    if (NanoMessageEncode(&second, &twice) < 0 || twice != once) std::abort();
    std::unique_ptr<NanoMessageInfo> copy;
    fnd::Data copied;
    if (!NanoMessageCopy(&copy, &second) || NanoMessageEncode(copy.get(), &copied) < 0 || copied != once)
        std::abort();
}
