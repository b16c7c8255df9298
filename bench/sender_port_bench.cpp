// The audio sender port's tap per 1,024-frame block with every stage on (volume and pan,
// metering, loopback copy read back at another rate, monitor copy played), against the
// 23.2 ms a block lasts at 44.1 kHz; and the buffer-list ring's throughput.
#include <benchmark/benchmark.h>

#include <memory>

#include "pavirel/ports/PVAudioSenderPort.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "pavirel/util/PVCircularBufferAudioBufferList.h"
#include "platform/audio/Component.h"
#include "platform/audio/ManualDriver.h"
#include "platform/dispatch/VirtualClock.h"

namespace {

// At 44.1 kHz, 1,024 frames last 1024 / 44100 ≈ 23.2 ms.
constexpr uint32_t kBlock = 1024;

// Gives the sender port a graph node with one destination port and nothing downstream. Each call
// returns a new PVPort.
class OneDestination : public PVGraphNodeView {
public:
    std::vector<std::shared_ptr<PVPort>> destinationPorts() const override { return {std::make_shared<PVPort>()}; }
    std::vector<std::shared_ptr<PVPort>> downstreamPorts() const override { return {}; }
    std::vector<std::shared_ptr<PVPort>> downstreamPortsWithoutIntermediatePorts() const override { return {}; }
};

// Accepts metering messages and discards them, returning 0, so metering runs without any output.
class NullPeer : public PVMeteringPeer {
public:
    int32_t sendMessage(const uint8_t*, size_t) override { return 0; }
};

void BM_SenderTapPerBlock(benchmark::State& state) {
    // The manual driver is installed before the output component is looked up, and the factory is
    // cleared at the end.
    audio::ManualDriver::install();
    dispatch::VirtualClock clock;
    std::shared_ptr<audio::Unit> u;
    audio::Component::find({audio::component::typeOutput, audio::component::subtypeRemoteIO,
                            audio::component::manufacturerSystem})
        ->newInstance(&u);
    auto unit = std::dynamic_pointer_cast<audio::OutputUnit>(u);
    const auto format = PVAudioStreamFormatStereoFloat(44100);
    // The same stereo float 44.1 kHz format is set on both scopes before initialize.
    unit->setStreamFormat(audio::Scope::Input, 0, format);
    unit->setStreamFormat(audio::Scope::Output, 0, format);
    unit->initialize();
    {
        auto port = PVAudioSenderPort::create("Audio Output", "Output", {audio::fourCC("aurg"), audio::fourCC("lksp"),
                                                                         audio::fourCC("vdlk")},
                                              unit, /*pavirelOnly*/ true);
        port->setGraphNode(std::make_shared<OneDestination>());
        unit->setInterAppConnection(true, port->audioComponentDescription());
        port->IAAConnectionDidChange(true);
        port->setLoopbackConnected(true);
        port->setLoopbackSampleRate(48000);
        port->addLevelMeteringPeer(std::make_shared<NullPeer>());
        port->setVolume(-3);
        port->setPan(0.25);
        // Runs the asynchronous work queued by the setup calls above, so none of it lands inside
        // timing.
        clock.runUntilIdle();

        audio::BufferList* block = PVAudioBufferListCreate(format, kBlock);
        // 1024 × 48000 / 44100 ≈ 1114.6, rounded up to 1,115 frames: one block's worth at the 48
        // kHz loopback rate.
        audio::BufferList* loop = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(48000), 1115);
        audio::BufferList* monitor = PVAudioBufferListCreate(format, kBlock);
        // Non-interleaved: one buffer per channel. Both are filled with 0.25 so volume, pan and
        // metering process non-silent samples.
        for (uint32_t c = 0; c < 2; ++c)
            for (uint32_t i = 0; i < kBlock; ++i) static_cast<float*>(block->buffers[c].data)[i] = 0.25f;
        audio::TimeStamp ts;
        // Each iteration passes one block through render notify, the monitor callback and a
        // loopback read. For example, 0.5 ms per block gives share_of_block ≈ 0.5 / 23.2 ≈ 0.022.
        for (auto _ : state) {
            audio::RenderActionFlags flags = audio::render::postRender;
            PVAudioSenderPortRenderNotify(port.get(), &flags, &ts, 0, kBlock, block);
            // The monitor callback gets cleared flags, not the post-render flag used for the
            // notify.
            flags = 0;
            PVAudioSenderPortMonitorRenderCallback(port.get(), &flags, &ts, 0, kBlock, monitor);
            PVAudioSenderPortReadLoopback(port.get(), loop, 1115, nullptr);
            // Reading a processed sample keeps the in-place work from being optimized away.
            benchmark::DoNotOptimize(static_cast<float*>(block->buffers[0].data)[5]);
        }
        // Seconds per block over the block's own duration.
        state.counters["share_of_block"] =
            benchmark::Counter(double(state.iterations()) * (kBlock / 44100.0),
                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
        PVAudioBufferListRelease(block);
        PVAudioBufferListRelease(loop);
        PVAudioBufferListRelease(monitor);
    }
    // Clears the output driver factory once the port and unit no longer need it.
    audio::setOutputDriverFactory({});
}
BENCHMARK(BM_SenderTapPerBlock)->Unit(benchmark::kMicrosecond);

void BM_BufferListRingThroughput(benchmark::State& state) {
    PVCircularBuffer ring{};
    // Each iteration enqueues one block and dequeues the same number of frames, so the fill level
    // stays bounded across iterations.
    PVBInit(&ring, 65536);
    const auto format = PVAudioStreamFormatStereoFloat(44100);
    audio::BufferList* in = PVAudioBufferListCreate(format, kBlock);
    audio::BufferList* out = PVAudioBufferListCreate(format, kBlock);
    for (auto _ : state) {
        PVBCopyBL(&ring, in, nullptr, kBlock, format);
        uint32_t frames = kBlock;
        // frames is in/out: it requests kBlock and may come back holding a different count.
        PVBDequeueBLFrames(&ring, &frames, out, nullptr, format);
        benchmark::DoNotOptimize(frames);
    }
    // Stereo 4-byte floats take 8 bytes per frame, so one block is 1024 × 8 = 8,192 bytes, counted
    // once per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock * 8);
    PVAudioBufferListRelease(in);
    PVAudioBufferListRelease(out);
    // The ring is cleaned up only after both buffer lists have been released.
    PVBCleanup(&ring);
}
BENCHMARK(BM_BufferListRingThroughput);

}  // namespace

BENCHMARK_MAIN();
