// The note tracker's rewrite of 1,000-packet lists, as an endpoint's send path runs it on the
// MIDI thread for every outgoing list: a balanced stream (nothing inserted or dropped), a
// stream of repeated note-ons (every one gains a note-off, so the output doubles) and a
// mixed stream with controllers and running status. Bytes per second count input bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "pavirel/midi/PVMIDITracker.h"
#include "platform/midi/PacketList.h"

namespace {

constexpr int kPackets = 1000;

std::vector<uint8_t> makeList(int kind, size_t* inputBytes) {
    std::vector<uint8_t> buffer(midi::kPacketListHeaderSize + kPackets * midi::packetFootprint(12));
    midi::PacketListBuilder b(buffer.data(), buffer.size());
    *inputBytes = 0;
    for (int i = 0; i < kPackets; ++i) {
        const uint8_t note = uint8_t(36 + i % 48), ch = uint8_t(i % 16);
        std::vector<uint8_t> d;
        switch (kind) {
            case 0:
                d = {uint8_t(0x90 | ch), note, 100, uint8_t(0x80 | ch), note, 0};
                break;
            case 1:
                d = {0x90, 60, 100, 0x90, 60, 100};
                break;
            default:
                d = {uint8_t(0xB0 | ch), 7, 100, 10, 64, uint8_t(0x90 | ch), note, 90, note, 0, 0xF8};
                break;
        }
        b.add(uint64_t(i) * 1000, d);
        *inputBytes += d.size();
    }
    buffer.resize(b.size());
    return buffer;
}

void BM_TrackerRewrite(benchmark::State& state) {
    size_t inputBytes = 0;
    const std::vector<uint8_t> list = makeList(int(state.range(0)), &inputBytes);
    PVMIDITracker* tracker = PVMIDITrackerNew();
    size_t outBytes = 0;
    for (auto _ : state) {
        const midi::PacketListRef out = PVMIDITrackerTrackPacketList(tracker, {list.data(), list.size()});
        benchmark::DoNotOptimize(out.bytes);
        outBytes = out.size;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(inputBytes));
    state.SetItemsProcessed(int64_t(state.iterations()) * kPackets);
    state.counters["out_bytes"] = double(outBytes);
    state.counters["buffer_bytes"] = double(tracker->outCapacity);
    PVMIDITrackerFree(tracker);
}
BENCHMARK(BM_TrackerRewrite)->Arg(0)->Arg(1)->Arg(2)->ArgName("stream");

}  // namespace

BENCHMARK_MAIN();
