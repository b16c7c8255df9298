// Bus audio between two processes, as a receiving app hosts another app's node: this
// program starts a copy of itself that publishes an output unit (a 440 Hz tone) as an
// inter-app node, finds it through Component::find, instantiates it through
// OtherAppComponents and pulls 512-frame cycles from it, (1) straight from the hosted unit
// and (2) through the whole receiving path: the source manager's hosted audio unit source
// in a receiver port's mixer, pulled with PVAudioReceiverPortReceive at a device's pace.
// Reported: frames moved per second of pulling across the processes, and the worst and
// mean time one block's pull took (against the 11.6 ms a block lasts at 44.1 kHz).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "pavirel/graph/PVConnectionGraph.h"
#include "pavirel/graph/PVConnectionGraphNode.h"
#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/ports/PVAudioUnitSourceManager.h"
#include "pavirel/types/PVPeer.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/audio/Component.h"
#include "platform/audio/InterAppRemoteNode.h"
#include "platform/audio/OtherAppComponents.h"
#include "platform/audio/OutputUnit.h"
#include "platform/dispatch/RunLoop.h"

extern char** environ;

namespace {

constexpr uint32_t kIARBlock = 512;
constexpr audio::ComponentDescription kIARNode{audio::component::typeRemoteGenerator, audio::fourCC("iarb"),
                                               audio::fourCC("bnch")};
constexpr const char* kIARChildVariable = "LK_INTERAPP_BENCH_NODE";

// The other app: a tone on its output unit, published, until it is killed.
audio::Status iarTone(void* ref, audio::RenderActionFlags*, const audio::TimeStamp*, uint32_t, uint32_t frames,
                      audio::BufferList* data) {
    auto* phase = static_cast<double*>(ref);
    auto* out = static_cast<float*>(data->buffers[0].data);
    for (uint32_t f = 0; f < frames; ++f) {
        const float v = float(0.5 * std::sin(*phase));
        out[2 * f] = v;
        out[2 * f + 1] = v;
        *phase += 2 * M_PI * 440 / 44100;
    }
    return audio::status::ok;
}

[[noreturn]] void iarRunNode() {
    static double phase = 0;
    std::shared_ptr<audio::Unit> unit;
    audio::Component::find({audio::component::typeOutput, audio::component::subtypeRemoteIO,
                            audio::component::manufacturerSystem})
        ->newInstance(&unit);
    auto output = std::dynamic_pointer_cast<audio::OutputUnit>(unit);
    output->setStreamFormat(audio::Scope::Input, 0, audio::StreamFormat::floatInterleaved(44100, 2));
    output->setRenderCallback(audio::Scope::Input, 0, {iarTone, &phase});
    output->initialize();
    output->publish(kIARNode, "Bench Node", 1);
    for (;;) pause();
}

// Runs before main: the copy started as the other app becomes it.
const bool kIARIsChild = [] {
    if (std::getenv(kIARChildVariable)) iarRunNode();
    return false;
}();

// The other app's process for one benchmark.
class IARNodeProcess {
  public:
    IARNodeProcess() {
        dir_ = std::filesystem::temp_directory_path() / ("lk-iar-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        ::setenv("LARKSPAN_IAA_DIR", dir_.c_str(), 1);
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kIARChildVariable) + "=1");
        env.push_back("SDL_AUDIODRIVER=dummy");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        if (posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) pid_ = -1;
        // Bounded wait for its node to appear.
        for (int i = 0; i < 1000 && audio::OtherAppComponents::publishedNodes().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~IARNodeProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(dir_);
        ::unsetenv("LARKSPAN_IAA_DIR");
    }
    bool ready() const { return pid_ > 0 && !audio::OtherAppComponents::publishedNodes().empty(); }

  private:
    pid_t pid_ = -1;
    std::filesystem::path dir_;
};

void iarReport(benchmark::State& state, double worst, double total, uint64_t blocks) {
    state.SetItemsProcessed(int64_t(blocks * kIARBlock));
    state.counters["frames/s"] = benchmark::Counter(double(blocks * kIARBlock), benchmark::Counter::kIsRate);
    state.counters["worst block ms"] = worst * 1000;
    state.counters["mean block ms"] = blocks ? total / double(blocks) * 1000 : 0;
}

void BM_InterAppHostedUnitPull(benchmark::State& state) {
    IARNodeProcess node;
    if (!node.ready()) return state.SkipWithError("the node process did not publish");
    std::shared_ptr<audio::Unit> unit;
    if (audio::Component::find(kIARNode)->newInstance(&unit) != audio::status::ok || !unit)
        return state.SkipWithError("could not host the node");
    unit->setStreamFormat(audio::Scope::Output, 0, audio::StreamFormat::floatNonInterleaved(44100, 2));
    unit->initialize();
    std::vector<float> left(kIARBlock), right(kIARBlock);
    audio::BufferList list;
    list.count = 2;
    list.buffers[0] = {1, kIARBlock * 4, left.data()};
    list.buffers[1] = {1, kIARBlock * 4, right.data()};
    audio::TimeStamp ts;
    ts.flags = audio::TimeStamp::sampleTimeValid;
    double worst = 0, total = 0;
    uint64_t blocks = 0;
    for (auto _ : state) {
        const auto began = std::chrono::steady_clock::now();
        if (unit->render(nullptr, ts, 0, kIARBlock, &list) != audio::status::ok) return state.SkipWithError("render failed");
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        worst = std::max(worst, took);
        total += took;
        ++blocks;
        ts.sampleTime += kIARBlock;
    }
    iarReport(state, worst, total, blocks);
}
BENCHMARK(BM_InterAppHostedUnitPull)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_InterAppReceiverPortPull(benchmark::State& state) {
    IARNodeProcess node;
    if (!node.ready()) return state.SkipWithError("the node process did not publish");
    PVAudioUnitSourceManager::setSharedManager(PVAudioUnitSourceManager::create());
    {
        auto peer = PVPeer::localStandInPeerWithName("Bench Node", std::nullopt, std::nullopt, "3.1.0");
        peer->setPresent(true);
        auto remote = std::make_shared<PVPort>();
        remote->setType(PVPortTypeAudioSender);
        remote->setName("Bench Out");
        remote->setAudioComponentDescription(kIARNode);
        remote->setPeer(peer);
        auto receiver = PVAudioReceiverPort::create("Bench Input", "Bench Input");
        auto graph = PVConnectionGraph::make();
        auto mine = std::make_shared<PVConnectionGraphNode>(receiver, graph);
        auto upstream = std::make_shared<PVConnectionGraphNode>(remote, graph);
        mine->addSource(upstream.get());
        bool ready = false;
        receiver->setGraphNode(mine, [&](const fnd::Error*) { ready = true; });
        for (int i = 0; i < 2000 && !ready; ++i) dispatch::RunLoop::main().runOnce(0.01);
        if (!ready || receiver->mixer()->sources().empty()) {
            state.SkipWithError("the receiver did not host the node");
        } else {
            receiver->unmuteWithFadeDuration(0, nullptr);
            receiver->unmuteSourcesWithCompletion(nullptr);
            std::vector<float> left(kIARBlock), right(kIARBlock);
            audio::BufferList list;
            list.count = 2;
            list.buffers[0] = {1, kIARBlock * 4, left.data()};
            list.buffers[1] = {1, kIARBlock * 4, right.data()};
            // Pulled at a device's pace (the mixer's jitter buffer keeps its reserve in real
            // time), each block stamped with its time; what is measured is the pull itself.
            audio::TimeStamp ts;
            ts.flags = audio::TimeStamp::sampleTimeValid | audio::TimeStamp::hostTimeValid;
            const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(kIARBlock / 44100.0));
            auto due = std::chrono::steady_clock::now();
            auto stamp = [&] {
                due += period;
                std::this_thread::sleep_until(due);
                ts.hostTime = PVCurrentTimeInHostTicks();
            };
            // Until the tone is heard (the source fades in once its jitter buffer has its
            // reserve), letting the main thread run between pulls.
            bool heard = false;
            for (int i = 0; i < 1000 && !heard; ++i) {
                stamp();
                PVAudioReceiverPortReceive(receiver.get(), nullptr, &list, kIARBlock, &ts);
                ts.sampleTime += kIARBlock;
                heard = std::any_of(left.begin(), left.end(), [](float v) { return std::fabs(v) > 0.25f; });
                dispatch::RunLoop::main().runOnce(0);
            }
            if (!heard) state.SkipWithError("the receiver port delivered no sound");
            double worst = 0, total = 0;
            uint64_t blocks = 0;
            for (auto _ : state) {
                stamp();
                const auto began = std::chrono::steady_clock::now();
                PVAudioReceiverPortReceive(receiver.get(), nullptr, &list, kIARBlock, &ts);
                const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
                state.SetIterationTime(took);
                worst = std::max(worst, took);
                total += took;
                ++blocks;
                ts.sampleTime += kIARBlock;
            }
            iarReport(state, worst, total, blocks);
            state.counters["frames/s"] = total > 0 ? double(blocks * kIARBlock) / total : 0;
        }
        receiver->setGraphNode(nullptr);
        for (int i = 0; i < 100; ++i) dispatch::RunLoop::main().runOnce(0.01);
    }
    PVAudioUnitSourceManager::setSharedManager(nullptr);
}
// Paced: 600 blocks take about seven seconds.
BENCHMARK(BM_InterAppReceiverPortPull)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(600);

}  // namespace
