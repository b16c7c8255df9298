// Fuzzes the parsers of the inter-app messages that cross between processes: what a host
// sends a published node (connect, render) and what the node answers (connected,
// rendered), and the names a host finds in the shared node directory. Every part a parser
// points at must lie inside the packet.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/audio/InterAppWire.h"

namespace {
// Stays on in release builds, unlike check().
void check(bool condition) {
    if (!condition) __builtin_trap();
}
bool inside(const uint8_t* p, size_t n, const uint8_t* data, size_t size) {
    return n == 0 || (p >= data && p + n <= data + size);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace audio::interapp;
    volatile float sink = 0;
    ConnectMessage connect;
    if (parseConnect(data, size, &connect)) check(connect.url.size() <= kMaxURL);
    RenderMessage render;
    if (parseRender(data, size, &render)) {
        const size_t n = size_t(render.frames) * render.inputChannels * sizeof(float);
        check(render.frames <= kMaxFrames && render.inputChannels <= kMaxChannels);
        check(inside(render.input, n, data, size));
        if (n >= sizeof(float)) {
            float last;
            std::memcpy(&last, render.input + n - sizeof(float), sizeof last);
            sink = sink + last;
        }
    }
    ConnectedMessage connected;
    if (parseConnected(data, size, &connected)) check(connected.channels <= kMaxChannels);
    RenderedMessage rendered;
    if (parseRendered(data, size, &rendered)) {
        const size_t n = size_t(rendered.frames) * rendered.channels * sizeof(float);
        check(inside(rendered.audio, n, data, size));
        if (n >= sizeof(float)) {
            float last;
            std::memcpy(&last, rendered.audio + n - sizeof(float), sizeof last);
            sink = sink + last;
        }
    }
    (void)messageKind(data, size);
    NodeName name;
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (parseNodeName(text, &name)) {
        check(name.pid > 0 && name.index >= 0);
        check(text.rfind(nodePrefix(name.type, name.subtype, name.manufacturer), 0) == 0);
    }
    return 0;
}
