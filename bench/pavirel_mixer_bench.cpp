// The receiving mixer's render: 1, 8 and 30 sources (each producing in step with the
// consumer, at unity volume and centre pan) pulled as one mix in slices of 256, 1,024 and
// 4,096 frames of stereo float at 44,100 Hz. Counter: frames per second of real time.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "pavirel/ports/PVMixer.h"
#include "pavirel/util/PVAudioBufferList.h"

namespace {

// Holds nothing but a frame count. receive adds frames, peek reports the count with a zeroed
// timestamp, and render consumes up to that count. A source therefore produces exactly as much as
// it was last handed, which keeps it in step with the consumer.
class BenchSource : public PVAudioSource {
public:
    BenchSource() : PVAudioSource(std::make_shared<PVPort>(), 44100) {}
    PVAudioSourceFunctionTable functionTable() const override {
        PVAudioSourceFunctionTable t;
        t.render = [](void* s, audio::BufferList* list, uint32_t frames, const audio::TimeStamp*) {
            auto* b = static_cast<BenchSource*>(s);
            // got is the smaller of the request and what is available. For example, 1,024 frames
            // asked with 300 available gives 300 frames of signal, 724 of silence, and leaves
            // available at 0. The count is consumed even when there is no buffer list to fill.
            const uint32_t got = frames < b->available ? frames : b->available;
            b->available -= got;
            if (!list) return;
            for (uint32_t c = 0; c < list->count; ++c) {
                auto* d = static_cast<float*>(list->buffers[c].data);
                // The signal repeats every 64 frames, from 0 up to 0.63 in steps of 0.01. Frames
                // past got are zero.
                for (uint32_t k = 0; k < frames; ++k) d[k] = k < got ? 0.01f * float(k & 63) : 0.0f;
            }
        };
        t.peek = [](void* s, audio::TimeStamp* ts) {
            if (ts) *ts = {};
            return static_cast<BenchSource*>(s)->available;
        };
        t.setPriming = [](void*, bool) {};
        t.isIdle = [](void*) { return false; };
        t.receive = [](void* s, const audio::TimeStamp*, uint32_t frames) {
            static_cast<BenchSource*>(s)->available += frames;
        };
        return t;
    }
    uint32_t minimumJitterBufferLength() const override { return 0; }
    uint32_t available = 0;
};

void BM_MixerRender(benchmark::State& state) {
    const int sources = int(state.range(0));
    const uint32_t frames = uint32_t(state.range(1));
    auto mixer = PVMixer::create(PVAudioStreamFormatStereoFloat(44100), 44100);
    std::vector<std::shared_ptr<PVAudioSource>> list;
    for (int i = 0; i < sources; ++i) list.push_back(std::make_shared<BenchSource>());
    mixer->setSources(list);
    // The buffer is sized for 4,096 frames, the largest slice in the argument list, so every slice
    // size fits.
    audio::BufferList* out = PVAudioBufferListCreate(PVAudioStreamFormatStereoFloat(44100), 4096);
    for (auto _ : state) {
        PVMixerRender(mixer.get(), nullptr, out, frames, nullptr);
        benchmark::DoNotOptimize(out->buffers[0].data);
    }
    // kIsRate divides the total frames rendered, slice size times iterations, by the elapsed time
    // to give frames per second.
    state.counters["frames/s"] =
        benchmark::Counter(double(frames) * double(state.iterations()), benchmark::Counter::kIsRate);
    PVAudioBufferListRelease(out);
}
// Nine runs: each source count crossed with each slice size.
BENCHMARK(BM_MixerRender)->ArgsProduct({{1, 8, 30}, {256, 1024, 4096}});

}  // namespace

BENCHMARK_MAIN();
