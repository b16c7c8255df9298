/*
 * Finds the folder where inter-app nodes are published, builds and reads the node file names in
 * it, and parses the messages a host and a node's process send each other. The folder comes from
 * LARKSPAN_IAA_DIR, then the runtime folder, then a per-user temporary folder, and may come out
 * empty. Each parser reads its fields in order through a Reader and answers false when the kind
 * word differs, the data runs short, or a count passes its limit.
 */
#include "platform/audio/InterAppWire.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/foundation/Log.h"

namespace audio {

namespace interapp {

std::string directory() {
    // An empty variable counts as unset, so the next choice is tried.
    if (const char* d = std::getenv("LARKSPAN_IAA_DIR"); d && *d) return d;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) return std::string(r) + "/larkspan-iaa";
    return privateDirectory();
}

std::string privateDirectory() {
    const char* t = std::getenv("TMPDIR");
    // For uid 1000 with no TMPDIR this gives /tmp/larkspan-iaa-1000; mkdir's own result is
    // ignored, because the check below decides either way.
    const std::string path = std::string(t && *t ? t : "/tmp") + "/larkspan-iaa-" + std::to_string(::getuid());
    ::mkdir(path.c_str(), 0700);
    // Another user could have made the name first (the temporary folder is shared): a folder
    // that is not this user's own and closed to everyone else is never used.
    struct stat st {};
    // lstat rather than stat: a symbolic link at that name fails S_ISDIR instead of being
    // followed.
    const bool ownPrivate = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
                            (st.st_mode & 077) == 0;
    if (ownPrivate) return path;
    // The error is logged once per process, by whichever call first finds the folder unusable.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        fnd::logf(fnd::LogLevel::Error,
                  "Inter-app audio stays inside this process: there is no $XDG_RUNTIME_DIR, and %s is not a "
                  "folder of this user's own closed to others",
                  path.c_str());
    // An empty path means no folder is shared, so nodes are neither published nor found.
    return {};
}

std::string nodePrefix(uint32_t type, uint32_t subtype, uint32_t manufacturer) {
    char name[40];
    // Each code is written as eight lower-case hex digits, which is exactly what parseNodeName
    // accepts. For example, type 0x61 gives 00000061-. The buffer holds the 27 characters and the
    // terminator.
    std::snprintf(name, sizeof name, "%08x-%08x-%08x-", type, subtype, manufacturer);
    return name;
}

bool parseNodeName(const std::string& name, NodeName* out) {
    // Three codes of exactly eight hex digits, then two decimal numbers.
    size_t at = 0;
    uint32_t codes[3] = {};
    for (uint32_t& code : codes) {
        // Needs eight digits followed by a dash; a shorter name, or a dash elsewhere, is refused.
        if (name.size() < at + 9 || name[at + 8] != '-') return false;
        for (size_t i = at; i < at + 8; ++i) {
            const char c = name[i];
            // Only lower-case hex is accepted, matching nodePrefix's %x.
            const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (digit < 0) return false;
            code = code << 4 | uint32_t(digit);
        }
        at += 9;
    }
    int64_t numbers[2] = {};
    for (int n = 0; n < 2; ++n) {
        const size_t start = at;
        // Each number stops at nine digits, at most 999999999, so it fits an int. A tenth digit
        // then fails the dash check or the end check.
        while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - start < 9)
            numbers[n] = numbers[n] * 10 + (name[at++] - '0');
        if (at == start) return false;
        if (n == 0 && (at >= name.size() || name[at++] != '-')) return false;
    }
    // The whole name must be used and the pid must be positive. For example,
    // 00000061-00000062-00000063-1234-0 gives pid 1234 and index 0.
    if (at != name.size() || numbers[0] <= 0) return false;
    out->type = codes[0];
    out->subtype = codes[1];
    out->manufacturer = codes[2];
    out->pid = int(numbers[0]);
    out->index = int(numbers[1]);
    return true;
}

}  // namespace interapp

namespace interapp {

uint32_t messageKind(const uint8_t* data, size_t size) {
    Reader r(data, size);
    const uint32_t kind = r.get<uint32_t>();
    // Answers 0 when there are fewer than four bytes.
    return r.ok() ? kind : 0;
}

bool parseConnect(const uint8_t* data, size_t size, ConnectMessage* out) {
    Reader r(data, size);
    if (r.get<uint32_t>() != kConnect) return false;
    out->type = r.get<uint32_t>();
    out->subtype = r.get<uint32_t>();
    out->manufacturer = r.get<uint32_t>();
    const uint32_t length = r.get<uint32_t>();
    // The length is bounded before take(), so an oversized URL is refused without reading it.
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
    // frames and inputChannels are bounded before they are multiplied, so the byte count stays
    // small.
    out->input = r.take(size_t(out->frames) * out->inputChannels * sizeof(float));
    return r.ok();
}

bool parseConnected(const uint8_t* data, size_t size, ConnectedMessage* out) {
    Reader r(data, size);
    if (r.get<uint32_t>() != kConnected) return false;
    out->status = r.get<int32_t>();
    out->sampleRate = r.get<double>();
    out->channels = r.get<uint32_t>();
    // Only an upper bound is checked; zero channels passes.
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
    // With no audio bytes, audio stays null instead of pointing into the message.
    out->audio = bytes ? r.take(bytes) : nullptr;
    return r.ok();
}

}  // namespace interapp

}  // namespace audio
