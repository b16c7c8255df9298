/*
 * Runs the note tracker over packet lists. TrackPacketList makes two passes. The first sums each
 * packet's footprint at twice its data length and finds the longest packet, then grows the out and
 * scratch buffers to fit. The second rewrites each packet message by message into scratch, using
 * TrackEvent for the counts and flags, and appends the result to out with the input timestamp.
 * Reset clears only the counts, so the buffers are reused. Free releases both buffers and the
 * struct itself.
 */
#include "pavirel/midi/PVMIDITracker.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "pavirel/util/PVUTLogger.h"
#include "platform/midi/Midi.h"

namespace {

// Rounds up to a multiple of 1024 by adding 1023 and clearing the low ten bits: 1000 becomes 1024,
// 1024 stays 1024, 1025 becomes 2048.
size_t roundUp1024(size_t n) {
    return (n + 1023) & ~size_t(1023);
}

// Grows a buffer to at least `needed` bytes, rounded to 1024; false when memory ran out.
bool reserve(uint8_t*& buffer, size_t& capacity, size_t needed) {
    if (needed <= capacity) return true;
    const size_t size = roundUp1024(needed);
    // realloc leaves the old block in place when it fails, so buffer and capacity stay valid when
    // this returns false.
    auto* grown = static_cast<uint8_t*>(std::realloc(buffer, size));
    if (!grown) return false;
    buffer = grown;
    capacity = size;
    return true;
}

}  // namespace

PVMIDITracker* PVMIDITrackerNew() {
    // calloc zeroes the note counts, so a new tracker holds no sounding notes. It also leaves out
    // and scratch null, which lets PVMIDITrackerFree run safely after a partial failure.
    auto* t = static_cast<PVMIDITracker*>(std::calloc(1, sizeof(PVMIDITracker)));
    if (!t) throw std::bad_alloc();
    t->out = static_cast<uint8_t*>(std::malloc(kPVMIDITrackerInitialCapacity));
    t->scratch = static_cast<uint8_t*>(std::malloc(kPVMIDITrackerInitialCapacity));
    if (!t->out || !t->scratch) {
        PVMIDITrackerFree(t);
        throw std::bad_alloc();
    }
    // Capacities are recorded only once both buffers exist. The starting 1000 is not a multiple of
    // 1024, so the first growth rounds up.
    t->outCapacity = kPVMIDITrackerInitialCapacity;
    t->scratchCapacity = kPVMIDITrackerInitialCapacity;
    return t;
}

void PVMIDITrackerReset(PVMIDITracker* t) {
    // Only the counts are cleared; the buffers stay for reuse. A null tracker is ignored.
    if (t) std::memset(t->counts, 0, sizeof t->counts);
}

void PVMIDITrackerFree(PVMIDITracker* t) {
    if (!t) return;
    std::free(t->out);
    std::free(t->scratch);
    std::free(t);
}

int PVMIDITrackerTrackEvent(PVMIDITracker* t, uint8_t status, uint8_t d1, uint8_t d2, uint32_t* flags) {
    if (flags) *flags = 0;
    // The counts are indexed by channel (low status nibble) and note (data1 masked to 7 bits). The
    // reference is formed for any byte, but only note messages change it.
    const uint8_t type = status & 0xF0, channel = status & 0x0F;
    uint16_t& count = t->counts[channel][d1 & 0x7F];
    // A note-on with non-zero velocity. The first on of a note goes from 0 to 1 and passes plain.
    // The second goes from 1 to 2 and asks for a note-off before it. The count stops at
    // UINT16_MAX.
    if (type == 0x90 && d2 != 0) {
        if (count < UINT16_MAX) ++count;
        if (count >= 2 && flags) *flags |= PVMIDITrackerInsertNoteOff;
        return 3;
    }
    // A note-off, or a note-on with velocity 0. With a count of 2 or more the message is dropped
    // and the count goes down by one. With a count of 1 it passes and the count reaches 0. With 0
    // it is dropped. For on, on, off, off this gives on, inserted off, on, off.
    if (type == 0x80 || type == 0x90) {
        if (count >= 2 && flags) *flags |= PVMIDITrackerDropMessage;  // another note-on still holds it
        if (count == 0) {
            if (flags) *flags |= PVMIDITrackerDropMessage;  // nothing to end
        } else {
            --count;
        }
        return 3;
    }
    // Poly pressure, control change and pitch bend are 3 bytes and channel pressure is 2. Program
    // change, system bytes and running-status data bytes answer 0, which the caller copies one
    // byte at a time.
    if (type == 0xA0 || type == 0xB0 || type == 0xE0) return 3;
    if (type == 0xD0) return 2;
    return 0;
}

size_t PVMIDITrackerOutputBound(midi::PacketListRef list) {
    size_t needed = midi::kPacketListHeaderSize;
    midi::PacketWalker walker(list);
    midi::Packet p;
    while (walker.next(p)) needed += midi::packetFootprint(2 * p.data.size());
    return needed;
}

midi::PacketListRef PVMIDITrackerTrackPacketList(PVMIDITracker* t, midi::PacketListRef in) {
    // The first pass only measures. It sizes out for the whole rewritten list, and scratch for
    // twice the longest packet, since scratch is reused for each packet.
    size_t needed = midi::kPacketListHeaderSize, longest = 0;
    {
        midi::PacketWalker walker(in);
        midi::Packet p;
        while (walker.next(p)) {
            needed += midi::packetFootprint(2 * p.data.size());
            if (p.data.size() > longest) longest = p.data.size();
        }
    }
    if (!reserve(t->out, t->outCapacity, needed) || !reserve(t->scratch, t->scratchCapacity, 2 * longest)) {
        PVLog(1,
              "PVMIDITrackerTrackPacketList: Not enough space in out buffer. This should never happen, "
              "please contact Pavirel");
        // When memory runs out, an empty list is built in the current out buffer, which stays
        // valid because reserve keeps the old block.
        midi::PacketListBuilder empty(t->out, t->outCapacity);
        return empty.list();
    }
    midi::PacketListBuilder out(t->out, t->outCapacity);
    midi::PacketWalker walker(in);
    midi::Packet p;
    while (walker.next(p)) {
        const uint8_t* data = p.data.data();
        const size_t length = p.data.size();
        // A packet's rewrite is limited to twice its input. An inserted note-off is written only
        // while 3 bytes of that room remain.
        const size_t room = 2 * length;
        uint8_t* s = t->scratch;
        size_t n = 0;
        for (size_t q = 0; q < length;) {
            const uint8_t b0 = data[q];
            // Bytes past the packet end read as 0. A note-on cut to two bytes therefore has
            // velocity 0 and is handled as a note-off.
            const uint8_t b1 = q + 1 < length ? data[q + 1] : 0;
            const uint8_t b2 = q + 2 < length ? data[q + 2] : 0;
            uint32_t flags = 0;
            const int len = PVMIDITrackerTrackEvent(t, b0, b1, b2, &flags);
            if ((flags & PVMIDITrackerInsertNoteOff) && room - n >= 3) {
                // The inserted note-off uses the same channel and note with velocity 0, and is
                // placed before the repeated note-on.
                s[n++] = uint8_t(0x80 | (b0 & 0x0F));
                s[n++] = b1;
                s[n++] = 0;
            }
            if (len > 0) {
                // The copy is clamped to the bytes left, so a cut message copies only what is
                // there. q still advances by the full length, which ends the loop. A dropped
                // message copies nothing but still advances.
                const size_t take = std::min<size_t>(size_t(len), length - q);
                if (!(flags & PVMIDITrackerDropMessage)) {
                    std::memcpy(s + n, data + q, take);
                    n += take;
                }
                q += size_t(len);
            } else {
                // Unrecognised bytes pass one at a time, which keeps running-status data and
                // system bytes unchanged.
                s[n++] = b0;
                q += 1;
            }
        }
        // When a packet does not fit, the packets already added remain and are answered.
        if (!out.add(p.timeStamp, {s, n})) {
            PVLog(1,
                  "PVMIDITrackerTrackPacketList: Not enough space in out buffer. This should never happen, "
                  "please contact Pavirel");
            break;
        }
    }
    return out.list();
}

void PVMIDIFlushOutputAndResetTracker(uint32_t, uint32_t destination, PVMIDITracker* tracker) {
    // The counts are cleared before the flush, because notes whose note-offs were flushed away no
    // longer sound at the destination.
    if (tracker) PVMIDITrackerReset(tracker);
    midi::flushOutput(destination);
}
