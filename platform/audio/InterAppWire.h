#pragma once
// The messages between an inter-app host in one process and a published output unit in
// another (audio::InterAppHost and audio::InterAppNodeServer). They travel over a local
// sequenced-packet socket, one message per packet, integers and floats in the machine's
// own byte order (both ends run on the same machine).
//
// Host to node:
//   connect    u32 kind=1, u32 type, u32 subtype, u32 manufacturer, u32 url length, url
//   render     u32 kind=2, u32 frames, f64 sample time, i32 transport status, f64 cycle
//              start, f64 cycle end, u32 input channels, frames x input channels f32
//   disconnect u32 kind=3
// Node to host:
//   connected  u32 kind=0x81, i32 status, f64 sample rate, u32 channels
//   rendered   u32 kind=0x82, i32 status, u32 flags, u32 transport calls, u32 frames,
//              u32 channels, frames x channels f32 (interleaved)
//
// Every reader checks lengths before reading; a packet that does not parse ends the
// connection.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace audio::interapp {

inline constexpr uint32_t kConnect = 1;
inline constexpr uint32_t kRender = 2;
inline constexpr uint32_t kDisconnect = 3;
inline constexpr uint32_t kConnected = 0x81;
inline constexpr uint32_t kRendered = 0x82;
inline constexpr uint32_t kMaxFrames = 4096;
inline constexpr uint32_t kMaxChannels = 8;
inline constexpr size_t kMaxPacket = 64 + size_t(kMaxFrames) * kMaxChannels * sizeof(float) + 1024;
inline constexpr uint32_t kMaxURL = 1024;

// Appends plain values to a packet.
class Writer {
  public:
    template <typename T>
    Writer& put(T v) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &v, sizeof(T));
        return *this;
    }
    Writer& putBytes(const void* p, size_t n) {
        const size_t at = bytes.size();
        bytes.resize(at + n);
        if (n) std::memcpy(bytes.data() + at, p, n);
        return *this;
    }
    std::vector<uint8_t> bytes;
};

// Reads plain values; ok() turns false at the first read past the end.
class Reader {
  public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    template <typename T>
    T get() {
        T v{};
        if (!ok_ || size_ - at_ < sizeof(T)) {
            ok_ = false;
            return v;
        }
        std::memcpy(&v, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return v;
    }
    const uint8_t* take(size_t n) {
        if (!ok_ || size_ - at_ < n) {
            ok_ = false;
            return nullptr;
        }
        const uint8_t* p = data_ + at_;
        at_ += n;
        return p;
    }
    bool ok() const { return ok_; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

// The parsed messages. Pointers point into the packet; parse functions answer false for
// a packet that is not that message or does not hold what its counts promise, and never
// read past `size`.
struct ConnectMessage {
    uint32_t type = 0, subtype = 0, manufacturer = 0;
    std::string url;
};
struct RenderMessage {
    uint32_t frames = 0;
    double sampleTime = 0;
    int32_t transportStatus = 0;
    double cycleStart = 0, cycleEnd = 0;
    uint32_t inputChannels = 0;
    const uint8_t* input = nullptr;  // frames x inputChannels floats, unaligned
};
struct ConnectedMessage {
    int32_t status = 0;
    double sampleRate = 0;
    uint32_t channels = 0;
};
struct RenderedMessage {
    int32_t status = 0;
    uint32_t flags = 0, transportCalls = 0, frames = 0, channels = 0;
    const uint8_t* audio = nullptr;  // frames x channels floats, unaligned (null when frames is 0)
};
uint32_t messageKind(const uint8_t* data, size_t size);  // 0 when too short
bool parseConnect(const uint8_t* data, size_t size, ConnectMessage* out);
bool parseRender(const uint8_t* data, size_t size, RenderMessage* out);
bool parseConnected(const uint8_t* data, size_t size, ConnectedMessage* out);
bool parseRendered(const uint8_t* data, size_t size, RenderedMessage* out);

// Where published nodes listen: $LARKSPAN_IAA_DIR, else $XDG_RUNTIME_DIR/larkspan-iaa,
// else privateDirectory().
std::string directory();
// The folder of nodes without a runtime folder: "larkspan-iaa-<uid>" in $TMPDIR (or /tmp),
// made 0700 when missing. Empty when that name is not a directory of this user's own
// closed to everyone else (units then publish only inside their process; said once in the
// log).
std::string privateDirectory();
// The socket name prefix of a node: "<type>-<subtype>-<manufacturer>-" in hex.
std::string nodePrefix(uint32_t type, uint32_t subtype, uint32_t manufacturer);
// A published node's socket name, "<prefix><pid>-<index>" (the server's): false for any
// other name found in the directory.
struct NodeName {
    uint32_t type = 0, subtype = 0, manufacturer = 0;
    int pid = 0;
    int index = 0;
};
bool parseNodeName(const std::string& name, NodeName* out);

}  // namespace audio::interapp
