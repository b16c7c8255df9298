#pragma once
// Plain value types shared by every audio unit: four-character codes, status codes,
// component descriptions, stream formats, buffer lists, time stamps and render flags.
// Everything here is a plain record: cheap to copy, safe to use on a render thread.

#include <cstdint>
#include <cstring>
#include <string>

namespace audio {

// A four-character code packed most significant byte first: fourCC("auou").
using FourCC = uint32_t;
constexpr FourCC fourCC(const char (&s)[5]) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) |
           (uint32_t(uint8_t(s[2])) << 8) | uint32_t(uint8_t(s[3]));
}
// "auou" for fourCC("auou"); non-printable bytes come out as '?'.
std::string fourCCString(FourCC code);

// Result of every unit call; 0 is success, the rest are the unit errors below.
using Status = int32_t;
namespace status {
inline constexpr Status ok = 0;
inline constexpr Status invalidProperty = -10879;
inline constexpr Status invalidParameter = -10878;
inline constexpr Status invalidElement = -10877;
inline constexpr Status noConnection = -10876;
inline constexpr Status failedInitialization = -10875;
inline constexpr Status tooManyFramesToProcess = -10874;
inline constexpr Status invalidFile = -10871;
inline constexpr Status formatNotSupported = -10868;
inline constexpr Status uninitialized = -10867;
inline constexpr Status invalidScope = -10866;
inline constexpr Status propertyNotWritable = -10865;
inline constexpr Status cannotDoInCurrentContext = -10863;
inline constexpr Status invalidPropertyValue = -10851;
inline constexpr Status propertyNotInUse = -10850;
inline constexpr Status initialized = -10849;
inline constexpr Status invalidOfflineRender = -10848;
inline constexpr Status unauthorized = -10847;
inline constexpr Status noDevice = -66681;  // the output device could not be opened
}  // namespace status
// A short English name for a status ("invalid property"), for logs.
const char* statusName(Status s);

// Which component a unit is: type, subtype and manufacturer as four-character codes.
struct ComponentDescription {
    FourCC type = 0;
    FourCC subtype = 0;
    FourCC manufacturer = 0;
    uint32_t flags = 0;
    uint32_t flagsMask = 0;

    // Zero fields in the pattern match anything.
    bool matches(const ComponentDescription& pattern) const {
        return (!pattern.type || pattern.type == type) && (!pattern.subtype || pattern.subtype == subtype) &&
               (!pattern.manufacturer || pattern.manufacturer == manufacturer);
    }
    bool sameComponent(const ComponentDescription& o) const {
        return type == o.type && subtype == o.subtype && manufacturer == o.manufacturer;
    }
};

namespace component {
inline constexpr FourCC typeOutput = fourCC("auou");
inline constexpr FourCC typeMixer = fourCC("aumx");
inline constexpr FourCC typeRemoteGenerator = fourCC("aurg");
inline constexpr FourCC typeRemoteInstrument = fourCC("auri");
inline constexpr FourCC typeRemoteEffect = fourCC("aurx");
inline constexpr FourCC typeRemoteMusicEffect = fourCC("aurm");
inline constexpr FourCC subtypeRemoteIO = fourCC("rioc");
inline constexpr FourCC manufacturerSystem = fourCC("appl");
}  // namespace component

// Layout of linear PCM (or a coded format for files). Same fields as the device's
// stream descriptions so that file and unit code can share them.
struct StreamFormat {
    double sampleRate = 0;
    FourCC formatID = 0;
    uint32_t formatFlags = 0;
    uint32_t bytesPerPacket = 0;
    uint32_t framesPerPacket = 0;
    uint32_t bytesPerFrame = 0;
    uint32_t channelsPerFrame = 0;
    uint32_t bitsPerChannel = 0;
    uint32_t reserved = 0;

    static constexpr FourCC linearPCM = fourCC("lpcm");
    static constexpr FourCC aac = fourCC("aac ");
    static constexpr uint32_t flagIsFloat = 0x1;
    static constexpr uint32_t flagIsBigEndian = 0x2;
    static constexpr uint32_t flagIsSignedInteger = 0x4;
    static constexpr uint32_t flagIsPacked = 0x8;
    static constexpr uint32_t flagIsNonInterleaved = 0x20;

    // 32-bit float, packed, interleaved (one buffer holds every channel).
    static StreamFormat floatInterleaved(double rate, uint32_t channels);
    // 32-bit float, packed, one buffer per channel.
    static StreamFormat floatNonInterleaved(double rate, uint32_t channels);
    // 16-bit signed integer, packed, interleaved.
    static StreamFormat int16Interleaved(double rate, uint32_t channels);

    bool isLinearPCM() const { return formatID == linearPCM; }
    bool isFloat() const { return formatFlags & flagIsFloat; }
    bool isNonInterleaved() const { return formatFlags & flagIsNonInterleaved; }
    // Buffers a list in this format holds, and channels per buffer.
    uint32_t bufferCount() const { return isNonInterleaved() ? channelsPerFrame : 1; }
    uint32_t channelsPerBuffer() const { return isNonInterleaved() ? 1 : channelsPerFrame; }

    bool operator==(const StreamFormat& o) const {
        return sampleRate == o.sampleRate && formatID == o.formatID && formatFlags == o.formatFlags &&
               bytesPerPacket == o.bytesPerPacket && framesPerPacket == o.framesPerPacket &&
               bytesPerFrame == o.bytesPerFrame && channelsPerFrame == o.channelsPerFrame &&
               bitsPerChannel == o.bitsPerChannel;
    }
};

// One buffer of audio: interleaved channels, size in bytes, data not owned.
struct Buffer {
    uint32_t channels = 0;
    uint32_t byteSize = 0;
    void* data = nullptr;
};

// A list of buffers, held inline so that a render thread can copy its header on the
// stack. Never owns the memory it points to.
struct BufferList {
    static constexpr uint32_t maxBuffers = 8;
    uint32_t count = 0;
    Buffer buffers[maxBuffers];

    // Zeroes every buffer's bytes.
    void clear() {
        for (uint32_t i = 0; i < count; ++i)
            if (buffers[i].data) std::memset(buffers[i].data, 0, buffers[i].byteSize);
    }
};

// When a render cycle happens: sample time on the unit's own count, host time in
// nanoseconds of the monotonic clock (see hostTimeNow()).
struct TimeStamp {
    double sampleTime = 0;
    uint64_t hostTime = 0;
    double rateScalar = 1.0;
    uint64_t wordClockTime = 0;
    uint32_t flags = 0;

    static constexpr uint32_t sampleTimeValid = 0x1;
    static constexpr uint32_t hostTimeValid = 0x2;
    static constexpr uint32_t rateScalarValid = 0x4;
};

// The monotonic host clock in nanoseconds (what TimeStamp::hostTime counts).
uint64_t hostTimeNow();

// Flags passed through a render cycle.
using RenderActionFlags = uint32_t;
namespace render {
inline constexpr RenderActionFlags preRender = 0x4;
inline constexpr RenderActionFlags postRender = 0x8;
inline constexpr RenderActionFlags outputIsSilence = 0x10;
inline constexpr RenderActionFlags postRenderError = 0x100;
}  // namespace render

// A render callback or render notification: a plain function with its reference.
// Runs on the render thread: it must not allocate, lock or do I/O.
using RenderProc = Status (*)(void* refCon, RenderActionFlags* flags, const TimeStamp* timeStamp,
                              uint32_t bus, uint32_t frames, BufferList* data);
struct RenderCallback {
    RenderProc proc = nullptr;
    void* refCon = nullptr;
    bool operator==(const RenderCallback& o) const { return proc == o.proc && refCon == o.refCon; }
};

// Where a property lives on a unit.
enum class Scope : uint32_t { Global = 0, Input = 1, Output = 2 };
using Element = uint32_t;

// Unit properties that listeners can watch.
enum class Property : uint32_t {
    StreamFormat = 8,
    MaximumFramesPerSlice = 14,
    SetRenderCallback = 23,
    IsRunning = 2001,
    EnableIO = 2003,
    IsInterAppConnected = 101,
    PeerURL = 102,
    NodeComponentDescription = 2008,
    HostCallbacks = 27,
};
class Unit;
using PropertyListenerProc = void (*)(void* refCon, Unit* unit, Property property, Scope scope,
                                      Element element);

}  // namespace audio
