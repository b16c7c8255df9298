#pragma once
// crashrt::MachExceptionBackend — the seam between the crash reporter's Mach exception
// server and a kernel that delivers hardware faults as Mach exception messages. Linux has
// no such kernel interface: systemMachExceptionBackend() is not available and answers
// every call with kMachKernFailure, so the server never registers and signal capture does
// the work.
// Tests drive the server through a fake.
//
// The message layouts are this library's own, byte-compatible in size with the kernel's
// 64-bit exception request (92 bytes received, trailer included) and reply (36 bytes).

#include <cstddef>
#include <cstdint>

namespace crashrt {

inline constexpr int kMachKernSuccess = 0;
inline constexpr int kMachKernFailure = 5;
inline constexpr uint32_t kMachPortNull = 0;
inline constexpr size_t kMachMaxPreviousPorts = 14;
inline constexpr int kMachExceptionDefault = 1;
inline constexpr uint32_t kMachExceptionCodes = 0x80000000u;
inline constexpr int kMachThreadStateNone = 13;

struct MachPreviousPorts {
    uint32_t count;
    uint32_t masks[kMachMaxPreviousPorts];
    uint32_t ports[kMachMaxPreviousPorts];
    int32_t behaviors[kMachMaxPreviousPorts];
    int32_t flavors[kMachMaxPreviousPorts];
};

struct MachMessageHeader {
    uint32_t bits;
    uint32_t size;
    uint32_t remotePort;
    uint32_t localPort;
    uint32_t voucherPort;
    int32_t id;
};

struct MachPortDescriptor {
    uint32_t name;
    uint32_t pad;
    uint32_t disposition;
};

struct MachNDR {
    uint8_t bytes[8];
};
// The platform's native data representation record (little-endian, ASCII, IEEE floats).
inline constexpr MachNDR kMachNDR = {{0, 0, 0, 0, 1, 0, 0, 0}};

#pragma pack(push, 4)
struct MachExceptionRequest {
    MachMessageHeader header;
    uint32_t descriptorCount;
    MachPortDescriptor thread;
    MachPortDescriptor task;
    MachNDR ndr;
    int32_t exception;
    uint32_t codeCount;
    int64_t codes[2];
    uint8_t trailer[8];
};

struct MachExceptionReply {
    MachMessageHeader header;
    MachNDR ndr;
    int32_t returnCode;
};
#pragma pack(pop)
static_assert(sizeof(MachExceptionRequest) == 92);
static_assert(sizeof(MachExceptionReply) == 36);

class MachExceptionBackend {
  public:
    virtual ~MachExceptionBackend() = default;
    // Whether this kernel delivers Mach exceptions at all (false for the system backend on
    // Linux): a server over an unavailable backend has nothing to register and nothing to
    // report.
    virtual bool isAvailable() const { return true; }
    virtual uint32_t taskSelf() = 0;
    virtual int allocateReceivePort(uint32_t* port) = 0;
    virtual int insertSendRight(uint32_t port) = 0;
    virtual void deallocatePort(uint32_t port) = 0;
    virtual int swapExceptionPorts(uint32_t mask, uint32_t port, int32_t behavior, int32_t flavor,
                                   MachPreviousPorts* previous) = 0;
    virtual int setExceptionPorts(uint32_t mask, uint32_t port, int32_t behavior, int32_t flavor) = 0;
    // Blocks until a message arrives; kMachKernSuccess with the request filled in.
    virtual int receive(uint32_t port, MachExceptionRequest* request) = 0;
    virtual int send(const MachExceptionReply& reply) = 0;
};

// This system's backend (unavailable on Linux).
MachExceptionBackend* systemMachExceptionBackend();

}  // namespace crashrt
