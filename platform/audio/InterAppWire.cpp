#include "platform/audio/InterAppWire.h"

#include <cstdio>
#include <cstdlib>

namespace audio {

namespace interapp {

std::string directory() {
    if (const char* d = std::getenv("LARKSPAN_IAA_DIR"); d && *d) return d;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::string(r) + "/larkspan-iaa";
    return {};
}

std::string nodePrefix(uint32_t type, uint32_t subtype, uint32_t manufacturer) {
    char name[40];
    std::snprintf(name, sizeof name, "%08x-%08x-%08x-", type, subtype, manufacturer);
    return name;
}

}  // namespace interapp

namespace interapp {

uint32_t messageKind(const uint8_t* data, size_t size) {
    Reader r(data, size);
    const uint32_t kind = r.get<uint32_t>();
    return r.ok() ? kind : 0;
}

bool parseConnect(const uint8_t* data, size_t size, ConnectMessage* out) {
    Reader r(data, size);
    if (r.get<uint32_t>() != kConnect) return false;
    out->type = r.get<uint32_t>();
    out->subtype = r.get<uint32_t>();
    out->manufacturer = r.get<uint32_t>();
    const uint32_t length = r.get<uint32_t>();
    if (!r.ok() || length > kMaxURL) return false;
    const uint8_t* url = r.take(length);
    if (!r.ok()) return false;
    out->url.assign(reinterpret_cast<const char*>(url), length);
    return true;
}

bool parseRender(const uint8_t* data, size_t size, RenderMessage* out) {
    Reader r(data, size);
    if (r.get<uint32_t>() != kRender) return false;
    out->frames = r.get<uint32_t>();
    out->sampleTime = r.get<double>();
    out->transportStatus = r.get<int32_t>();
    out->cycleStart = r.get<double>();
    out->cycleEnd = r.get<double>();
    out->inputChannels = r.get<uint32_t>();
    if (!r.ok() || out->frames > kMaxFrames || out->inputChannels > kMaxChannels) return false;
    out->input = r.take(size_t(out->frames) * out->inputChannels * sizeof(float));
    return r.ok();
}

bool parseConnected(const uint8_t* data, size_t size, ConnectedMessage* out) {
    Reader r(data, size);
    if (r.get<uint32_t>() != kConnected) return false;
    out->status = r.get<int32_t>();
    out->sampleRate = r.get<double>();
    out->channels = r.get<uint32_t>();
    return r.ok() && out->channels <= kMaxChannels;
}

bool parseRendered(const uint8_t* data, size_t size, RenderedMessage* out) {
    Reader r(data, size);
    if (r.get<uint32_t>() != kRendered) return false;
    out->status = r.get<int32_t>();
    out->flags = r.get<uint32_t>();
    out->transportCalls = r.get<uint32_t>();
    out->frames = r.get<uint32_t>();
    out->channels = r.get<uint32_t>();
    if (!r.ok() || out->frames > kMaxFrames || out->channels > kMaxChannels) return false;
    const size_t bytes = size_t(out->frames) * out->channels * sizeof(float);
    out->audio = bytes ? r.take(bytes) : nullptr;
    return r.ok();
}

}  // namespace interapp

}  // namespace audio
