/*
 * Supplies the system MachExceptionBackend for a kernel without Mach exceptions: isAvailable() is
 * false, taskSelf() gives kMachPortNull, and every call that returns a kernel status gives
 * kMachKernFailure.
 */
#include "platform/crash/MachExceptionBackend.h"

namespace crashrt {

namespace {

// Linux delivers hardware faults only as signals: every Mach call fails.
class MachExceptionUnavailableBackend final : public MachExceptionBackend {
  public:
    bool isAvailable() const override { return false; }
    uint32_t taskSelf() override { return kMachPortNull; }
    int allocateReceivePort(uint32_t* port) override {
        // Output parameters are still cleared, so a caller that reads them after the failure sees
        // a null port or zero previous ports.
        if (port) *port = kMachPortNull;
        return kMachKernFailure;
    }
    int insertSendRight(uint32_t) override { return kMachKernFailure; }
    void deallocatePort(uint32_t) override {}
    int swapExceptionPorts(uint32_t, uint32_t, int32_t, int32_t, MachPreviousPorts* previous) override {
        if (previous) previous->count = 0;
        return kMachKernFailure;
    }
    int setExceptionPorts(uint32_t, uint32_t, int32_t, int32_t) override { return kMachKernFailure; }
    int receive(uint32_t, MachExceptionRequest*) override { return kMachKernFailure; }
    int send(const MachExceptionReply&) override { return kMachKernFailure; }
};

}  // namespace

MachExceptionBackend* systemMachExceptionBackend() {
    // Allocated once and never deleted, so no destructor runs at exit and the returned pointer
    // stays usable.
    static MachExceptionUnavailableBackend& backend = *new MachExceptionUnavailableBackend;
    return &backend;
}

}  // namespace crashrt
