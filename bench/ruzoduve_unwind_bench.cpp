// The crash-time stack walker: one step by call-frame information against one
// frame-pointer step, and the dump of a 20-thread process.
//
//   build/bench/ruzoduve_unwind_bench
//
// CFIStep: one ZVZUnwindStep out of a frame of this program (image lookup in the
// 512-node table, .eh_frame_hdr binary search, FDE and CIE copied through validated
// reads, CFA program, saved registers read). FramePointerStep: one frame-pointer step over
// a frame record. DumpTwentyThreads: ZVZHandler over this process with 20 extra threads
// blocked in read(): stop them, record every thread's registers and walked stack,
// resume; the record goes to a file in a scratch directory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/crash/ImageTracker.h"
#include "platform/crash/MachineContext.h"
#include "platform/dispatch/Queue.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/support/ZVZFile.h"
#include "ruzoduve/crash/capture/ZVZProcess.h"
#include "ruzoduve/crash/unwind/ZVZBinaryImage.h"
#include "ruzoduve/crash/unwind/ZVZUnwindStep.h"

namespace {

std::string UnwindBenchDirectory() {
    static const std::string dir = [] {
        auto path = std::filesystem::temp_directory_path() / ("zvz-unwind-bench-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        return path.string();
    }();
    return dir;
}

// The crash reporter armed as the app arms it, so the image table holds this process.
void UnwindBenchArm() {
    static bool armed = [] {
        ZVZContextInitData data;
        data.rootPath = UnwindBenchDirectory();
        data.previouslyCrashedFileRootPath = UnwindBenchDirectory();
        data.sessionId = "bench";
        ZVZContextInitializeWithData(data);
        while (!ZVZContextIsInitialized()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ZVZContextBinaryImagesQueue().sync([] {});
        return true;
    }();
    (void)armed;
}

__attribute__((noinline)) void UnwindBenchCapture(ZVZUnwindRegisters* out) {
    crashrt::MachineContext context;
    crashrt::machineContextCaptureCurrent(&context);
    ZVZUnwindRegistersFromThreadContext(&context, out);
}

void CFIStep(benchmark::State& state) {
    UnwindBenchArm();
    ZVZUnwindRegisters captured;
    UnwindBenchCapture(&captured);
    captured.pc -= 1;  // a return address, looked up inside its call
    for (auto _ : state) {
        ZVZUnwindRegisters registers = captured;
        bool exact = false;
        benchmark::DoNotOptimize(ZVZUnwindWithImageUnwindInfo(&registers, &exact));
        benchmark::DoNotOptimize(registers.pc);
    }
}
BENCHMARK(CFIStep);

void FramePointerStep(benchmark::State& state) {
    uint64_t record[2] = {0, 0x401000};
    ZVZUnwindRegisters start{};
    start.architecture = ZVZUnwindHostArchitecture();
    ZVZUnwindRegistersSetFP(&start, reinterpret_cast<uint64_t>(record));
    for (auto _ : state) {
        ZVZUnwindRegisters registers = start;
        benchmark::DoNotOptimize(ZVZUnwindRegistersWithFramePointer(&registers, false));
        benchmark::DoNotOptimize(registers.pc);
    }
}
BENCHMARK(FramePointerStep);

void DumpTwentyThreads(benchmark::State& state) {
    UnwindBenchArm();
    int fds[2];
    if (pipe(fds) != 0) return state.SkipWithError("pipe");
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&] {
            ++ready;
            char byte;
            while (read(fds[0], &byte, 1) > 0) {
            }
        });
    while (ready.load() < 20) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string path = UnwindBenchDirectory() + "/dump.zvzrecord";
    for (auto _ : state) {
        ZVZFile file;
        ZVZFileInitWithPath(&file, path.c_str(), true);
        ZVZHandler(&file, 0, nullptr);
        ZVZFileClose(&file);
    }
    close(fds[1]);
    for (auto& thread : threads) thread.join();
    close(fds[0]);
}
BENCHMARK(DumpTwentyThreads)->Unit(benchmark::kMillisecond);

}  // namespace
