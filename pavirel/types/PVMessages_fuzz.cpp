// libFuzzer target: every bus message reader on arbitrary datagrams. Each reader must refuse
// or answer a view that lies wholly inside the datagram; every byte a view points at is
// touched so that AddressSanitizer sees a read past the end. The first byte of the input
// picks the frame's type byte when it names a message type, so each reader sees
// well-framed inputs often.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pavirel/types/DBSequenceNumber.h"
#include "pavirel/types/PVMIDIEndpointList.h"
#include "pavirel/types/PVMessages.h"
#include "pavirel/types/PVSignedMessages.h"
#include "pavirel/types/PVTriggerExtraInfo.h"

namespace {

PVBytes gMessage;
volatile uint8_t gSink;

void inside(PVBytes view) {
    if (view.empty()) return;
    if (view.data() < gMessage.data() || view.data() + view.size() > gMessage.data() + gMessage.size())
        __builtin_trap();
    uint8_t x = 0;
    for (uint8_t b : view) x ^= b;
    gSink = x;
}
void inside(std::string_view text) {
    inside(PVBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

template <typename T, typename F>
void run(PVMessageRead<T> (*read)(PVBytes), F&& check) {
    auto r = read(gMessage);
    if (r) {
        check(*r);
    } else {
        (void)r.logLine("peer");
    }
}

constexpr auto none = [](const auto&) {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (size >= 3 && PVMessageTypeIsKnown(data[0] % 40)) bytes[2] = data[0] % 40;
    // A heap block of exactly the datagram's length.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size() + 1]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    gMessage = PVBytes(exact.get(), bytes.size());

    (void)PVMessageGetType(gMessage.data(), gMessage.size());
    run(PVReadResourceRequest, none);
    run(PVReadResourceSegment, [](const PVResourceSegment& s) { inside(s.data); });
    run(PVReadTriggerPress, none);
    run(PVReadTriggerUpdate, [](const PVTriggerUpdate& u) { inside(u.record); });
    run(PVReadConnectionGraph, [](const PVConnectionGraphMessage& g) {
        inside(g.header);
        inside(g.signature);
        inside(g.peerTable);
        inside(g.edgeTable);
        inside(g.pipelineTable);
        inside(g.signedContent.first);
        inside(g.signedContent.second);
        if (g.signedContent.size() + g.signature.size() != gMessage.size()) __builtin_trap();
    });
    run(PVReadConnectionStateAck, none);
    run(PVReadPing, none);
    run(PVReadPingReply, none);
    run(PVReadRemoteActivation, [](const PVRemoteActivation& a) { inside(a.name); });
    run(PVReadPortAttributes, none);
    run(PVReadTriggerValue, none);
    run(PVReadStatePull, [](const PVStatePull& s) {
        inside(s.header);
        inside(s.signature);
        inside(s.signedContent.first);
        if (s.signedContent.size() + s.signature.size() != gMessage.size()) __builtin_trap();
    });
    run(PVReadStatePush, [](const PVStatePush& s) {
        inside(s.segment.data);
        inside(s.signature);
        inside(s.signedContent.first);
        if (s.signedContent.size() + s.signature.size() != gMessage.size()) __builtin_trap();
        if (auto block = PVReadStateNameBlock(s.segment.data)) {
            inside(block->name);
            inside(block->rest);
        }
    });
    run(PVReadStateRerequest, none);
    run(PVReadStateSegment, [](const PVStateSegment& s) {
        inside(s.data);
        if (auto block = PVReadStateNameBlock(s.data)) {
            inside(block->name);
            inside(block->rest);
        }
    });
    run(PVReadStatePushResult, [](const PVStatePushResult& r) { inside(r.text); });
    run(PVReadIAAHostStatus, [](const PVIAAHostStatus& s) {
        inside(s.uniqueID);
        inside(s.name);
    });
    run(PVReadAppState, none);
    run(PVReadMeteringSubscription, none);
    run(PVReadMeteringSubscriptionAck, none);
    run(PVReadLevelMeter, none);
    run(PVReadStateWait, none);
    run(PVReadTriggerButtonControlEvent, none);
    run(PVReadMIDIDestinationEndpoint, none);
    run(PVReadSenderPortMutedByHost, none);
    run(PVReadMIDISenderLocalOn, none);
    run(PVReadMIDIEndpointList, [](const PVMIDIEndpointList& l) {
        if (l.endpoints.size() > l.declaredCount || l.endpoints.size() * 20 > gMessage.size())
            __builtin_trap();
    });
    run(PVReadMessageDictionary, [](const PVMessageDictionaryMessage& d) { inside(d.propertyList); });
    (void)PVReadTriggerExtraInfo(gMessage);
    (void)DBSequenceFromText(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
