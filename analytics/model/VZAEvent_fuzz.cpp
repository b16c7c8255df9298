// Stored Event bytes read back into an event (checked and normalised again), written out
// and read once more: an event that was accepted once is accepted again and writes the
// same bytes (compared as bytes, so NaN values count as equal to themselves).
#include <cstdint>
#include <cstdlib>
#include <span>

#include "analytics/model/VZAEvent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto proto = VZAPBEvent::withBuffer(std::span<const uint8_t>(data, size));
    if (!proto) return 0;
    auto event = VZAEvent::fromEventProto(*proto);
    if (!event) return 0;
    auto written = event->protoEvent();
    auto bytes = written->protoBuffer();
    if (!bytes) std::abort();
    auto decoded = VZAPBEvent::withBuffer(&*bytes);
    if (!decoded) std::abort();
    auto again = VZAEvent::fromEventProto(*decoded);
    if (!again) std::abort();
    auto rewritten = again->protoEvent()->protoBuffer();
    if (!rewritten || *rewritten != *bytes) std::abort();
    return 0;
}
