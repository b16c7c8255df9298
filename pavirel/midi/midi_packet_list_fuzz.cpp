// Runs any bytes through the packet-list walker, the tracker's rewrite and the control-packet
// test: nothing may be read outside the list, and the rewrite must stay within its bound,
// keep every packet and its timestamp, and never write more than twice a packet's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pavirel/midi/PVMIDIControlMessage.h"
#include "pavirel/midi/PVMIDITracker.h"
#include "platform/midi/PacketList.h"

namespace {
PVMIDITracker* tracker() {
    static PVMIDITracker* t = PVMIDITrackerNew();  // state carries over, as on a live stream
    return t;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that any read past the list is caught.
    std::vector<uint8_t> bytes(data, data + size);
    const midi::PacketListRef in{bytes.data(), bytes.size()};

    std::vector<midi::Packet> packets;
    midi::PacketWalker walker(in);
    midi::Packet p;
    while (walker.next(p)) {
        if (p.data.data() < bytes.data() || p.data.data() + p.data.size() > bytes.data() + bytes.size())
            std::abort();
        packets.push_back(p);
        for (uint8_t kind = 0; kind < 5; ++kind)
            (void)PVMIDIControlMessageTest(kind, p.data.data(), p.data.size());
    }

    const midi::PacketListRef out = PVMIDITrackerTrackPacketList(tracker(), in);
    if (out.size > PVMIDITrackerOutputBound(in)) std::abort();
    midi::PacketWalker outWalker(out);
    size_t i = 0;
    while (outWalker.next(p)) {
        if (i >= packets.size()) std::abort();
        if (p.timeStamp != packets[i].timeStamp || p.data.size() > 2 * packets[i].data.size()) std::abort();
        ++i;
    }
    if (i != packets.size()) std::abort();

    // Every list may end the stream: a flush resets the tracker now and then.
    if (size > 0 && data[0] == 0xFF) PVMIDITrackerReset(tracker());
    return 0;
}
