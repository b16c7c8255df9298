#pragma once
// midi — the in-process MIDI layer: clients, input and output ports, virtual destinations
// and sending between them. Every object has a 32-bit reference (never 0); 0 is "none".
//
// What a caller may rely on:
// - Read callbacks (of destinations and input ports) run on the one MIDI thread
//   (midi::thread(), a serial queue), one at a time, in the order the packets fall due.
// - send() copies the list and delivers it to the destination's read callback at the
//   packets' timestamps on the dispatch clock (virtual in tests), less the destination's
//   advance schedule time; packets due now (timestamp 0 or in the past) go out at once.
//   Consecutive packets with the same timestamp arrive together in one list.
// - flushOutput() drops every packet sent to the destination that has not been delivered
//   yet; packets sent afterwards are delivered normally.
// - dispose() of a client disposes its ports and destinations. After dispose() returns no
//   new read callback starts for the object (one already running on the MIDI thread may
//   finish).
// - A private destination (integer property "private" = 1) is left out of destinations().
// - Failures return a negative Status and leave the out reference at 0.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/midi/PacketList.h"

namespace midi {

using ObjectRef = uint32_t;
using Status = int32_t;
enum : Status {
    kNoError = 0,
    kInvalidClient = -10830,
    kInvalidPort = -10831,
    kWrongEndpointType = -10832,
    kUnknownEndpoint = -10834,
    kUnknownProperty = -10835,
    kObjectNotFound = -10842,
    kInvalidPacketList = -10846,
};

inline constexpr const char* kPropertyPrivate = "private";
inline constexpr const char* kPropertyAdvanceScheduleTimeMuSec = "advanceScheduleTimeMuSec";

// Called on the MIDI thread with a list that is valid for the call only.
using ReadProc = std::function<void(PacketListRef list)>;

Status clientCreate(const std::string& name, ObjectRef* client);
Status inputPortCreate(ObjectRef client, const std::string& name, ReadProc read, ObjectRef* port);
Status outputPortCreate(ObjectRef client, const std::string& name, ObjectRef* port);
Status destinationCreate(ObjectRef client, const std::string& name, ReadProc read, ObjectRef* destination);
Status dispose(ObjectRef object);

// Integer properties of any object; "private" and "advanceScheduleTimeMuSec" are the ones
// this layer acts on. Reading a property never set gives kUnknownProperty.
Status setIntegerProperty(ObjectRef object, const std::string& property, int32_t value);
Status integerProperty(ObjectRef object, const std::string& property, int32_t* value);
// The object's name, or "" for an unknown reference.
std::string name(ObjectRef object);

Status send(ObjectRef outputPort, ObjectRef destination, PacketListRef list);
Status flushOutput(ObjectRef destination);

// The destinations that are not private, in creation order.
std::vector<ObjectRef> destinations();

// The MIDI thread, and whether the caller runs on it.
dispatch::Queue thread();
bool isMIDIThread();

}  // namespace midi
