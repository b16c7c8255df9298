// The audio filter port's render paths against the time a cycle lasts at 44.1 kHz:
// the own unit's cycle in process-block mode (512-frame cycles; block size 0, 256 and
// 1,000; the block itself does nothing) with the monitor copy on, and the tap on the
// app's unit while bypassed (1,024-frame cycles; the input replayed by copy, or through
// the converter from a mono input).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "pavirel/ports/PVAudioFilterPort.h"
#include "pavirel/util/PVAudioBufferList.h"
#include "platform/audio/Component.h"
#include "platform/audio/ManualDriver.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/foundation/Bundle.h"

namespace {

// Type, subtype and manufacturer codes; they must match the type, subtype and manufacturer strings
// that FilterBenchBundle declares in its Info.plist, or the port finds no declaration of its
// component.
const audio::ComponentDescription kFilterBenchDescription{audio::fourCC("aurx"), audio::fourCC("lkfx"),
                                                          audio::fourCC("vdlk")};

// The port checks the app's declaration of its component: a bundle that declares it.
struct FilterBenchBundle {
    // The plist is written before the main resource path is pointed at the directory, so the
    // bundle sees the declaration; dir is already set here because member initializers run before
    // the constructor body.
    FilterBenchBundle() {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist "
               "version=\"1.0\"><dict><key>AudioComponents</key>"
               "<array><dict><key>manufacturer</key><string>vdlk</string><key>name</key><string>Bench: Effect"
               "</string><key>subtype</key><string>lkfx</string><key>type</key><string>aurx</"
               "string><key>version"
               "</key><integer>1</integer></dict></array></dict></plist>\n";
        fnd::Bundle::setMainResourcePath(dir.string());
        audio::ManualDriver::install();
    }
    // Undoes the constructor: drops the driver factory that ManualDriver::install set up, clears
    // the resource path and deletes the temporary bundle.
    ~FilterBenchBundle() {
        audio::setOutputDriverFactory({});
        fnd::Bundle::setMainResourcePath("");
        std::filesystem::remove_all(dir);
    }
    // The process id in the name keeps concurrent benchmark processes from sharing or deleting
    // each other's bundle.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("filter-port-bench-" + std::to_string(::getpid()));
};

// A graph node whose only destination and downstream port is player, giving the filter port a
// graph to attach to.
class FilterBenchNode : public PVGraphNodeView {
  public:
    std::vector<std::shared_ptr<PVPort>> destinationPorts() const override { return {player}; }
    std::vector<std::shared_ptr<PVPort>> downstreamPorts() const override { return {player}; }
    std::vector<std::shared_ptr<PVPort>> downstreamPortsWithoutIntermediatePorts() const override {
        return {player};
    }
    std::shared_ptr<PVPort> player = std::make_shared<PVPort>();
};

void cycleShare(benchmark::State& state, uint32_t frames) {
    state.counters["share_of_cycle"] =
        benchmark::Counter(double(state.iterations()) * (frames / 44100.0),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// range(0) is the block size handed to create; the block callback only keeps its buffer pointer
// alive.
void BM_FilterPortBlockCycle(benchmark::State& state) {
    FilterBenchBundle bundle;
    dispatch::VirtualClock clock;
    constexpr uint32_t kFrames = 512;
    {
        auto port = PVAudioFilterPort::create(
            "Effect", "Effect", kFilterBenchDescription,
            [](audio::BufferList* list, uint32_t, const audio::TimeStamp*) {
                benchmark::DoNotOptimize(list);
            },
            uint32_t(state.range(0)));
        port->setGraphNode(std::make_shared<FilterBenchNode>());
        port->audioUnit()->setInterAppConnection(true, kFilterBenchDescription);
        // Runs the setup work queued on the virtual clock before timing starts.
        clock.runUntilIdle();
        // Buffers are made once, outside the timed loop, so allocation is not measured.
        audio::BufferList* data = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), kFrames);
        audio::BufferList* monitor = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), kFrames);
        audio::TimeStamp ts;
        for (auto _ : state) {
            audio::RenderActionFlags flags = 0;
            PVAudioFilterPortUnitRenderCallback(port.get(), &flags, &ts, 0, kFrames, data);
            // Reset because the unit callback may leave bits in flags that would change how the
            // monitor callback behaves.
            flags = 0;
            PVAudioFilterPortMonitorRenderCallback(port.get(), &flags, &ts, 0, kFrames, monitor);
            // Reading one sample keeps the render from being optimized away.
            benchmark::DoNotOptimize(static_cast<float*>(data->buffers[0].data)[5]);
        }
        // Stats are set inside the inner scope so the port, which is destroyed at its closing
        // brace, still exists while the clock and bundle do.
        cycleShare(state, kFrames);
        PVAudioBufferListRelease(data);
        PVAudioBufferListRelease(monitor);
        port->audioUnit()->stop();
    }
}
BENCHMARK(BM_FilterPortBlockCycle)->Arg(0)->Arg(256)->Arg(1000)->Unit(benchmark::kMicrosecond);

// range(0) nonzero makes the input mono, so the tap has to convert it to the stereo output format.
void BM_FilterPortBypassTap(benchmark::State& state) {
    FilterBenchBundle bundle;
    dispatch::VirtualClock clock;
    constexpr uint32_t kFrames = 1024;
    const bool convert = state.range(0) != 0;
    const audio::StreamFormat in =
        convert ? audio::StreamFormat::floatInterleaved(44100, 1) : PVAudioStreamFormatStereoFloat(44100);
    std::shared_ptr<audio::Unit> u;
    // The app's own output unit: input scope bus 0 is stereo, output scope bus 1 carries the
    // chosen input format.
    audio::Component::find({audio::component::typeOutput, audio::component::subtypeRemoteIO,
                            audio::component::manufacturerSystem})
        ->newInstance(&u);
    auto unit = std::dynamic_pointer_cast<audio::OutputUnit>(u);
    unit->setStreamFormat(audio::Scope::Input, 0, PVAudioStreamFormatStereoFloat(44100));
    unit->setStreamFormat(audio::Scope::Output, 1, in);
    unit->initialize();
    {
        auto port = PVAudioFilterPort::create("Effect", "Effect", kFilterBenchDescription, unit);
        port->setGraphNode(std::make_shared<FilterBenchNode>());
        clock.runUntilIdle();
        // Bypassed, so only the tap path runs in the notify calls below.
        port->setBypassed(true);
        audio::BufferList* input = PVAudioBufferListCreate(in, kFrames);
        audio::BufferList* output = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), kFrames);
        audio::TimeStamp ts;
        for (auto _ : state) {
            // Set afresh each call because the notify may change flags; bus 1 is the input side,
            // bus 0 the output.
            audio::RenderActionFlags flags = audio::render::postRender;
            PVAudioFilterPortRenderNotify(port.get(), &flags, &ts, 1, kFrames, input);
            flags = audio::render::postRender;
            PVAudioFilterPortRenderNotify(port.get(), &flags, &ts, 0, kFrames, output);
            benchmark::DoNotOptimize(static_cast<float*>(output->buffers[0].data)[5]);
        }
        cycleShare(state, kFrames);
        PVAudioBufferListRelease(input);
        PVAudioBufferListRelease(output);
    }
    // Stopped only after the port's scope has closed, so the port never holds a stopped unit.
    unit->stop();
}
BENCHMARK(BM_FilterPortBypassTap)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

// Defines main, which runs the registered benchmarks and honours the library's command-line flags.
BENCHMARK_MAIN();
