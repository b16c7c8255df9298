#include "platform/audio/InterAppHost.h"

#include <vector>

namespace audio {

InterAppHost::~InterAppHost() { disconnect(); }

void InterAppHost::setInput(std::function<void(uint32_t, BufferList*)> input) {
    std::lock_guard guard(inputMutex_);
    input_ = std::move(input);
}

Status InterAppHost::transportState(void* user, bool* isPlaying, bool* isRecording, bool* changed, double* sample,
                                    bool* isCycling, double* cycleStart, double* cycleEnd) {
    auto* host = static_cast<InterAppHost*>(user);
    host->calls_.fetch_add(1);
    if (Status s = host->failure_.load()) return s;
    if (isPlaying) *isPlaying = false;
    if (isRecording) *isRecording = false;
    if (changed) *changed = false;
    if (sample) *sample = 0;
    if (isCycling) *isCycling = true;
    if (cycleStart) *cycleStart = host->start_.load();
    if (cycleEnd) *cycleEnd = host->end_.load();
    return 0;
}

Status InterAppHost::inputProc(void* ref, RenderActionFlags*, const TimeStamp*, uint32_t, uint32_t frames,
                               BufferList* data) {
    auto* host = static_cast<InterAppHost*>(ref);
    // try_lock: the host's own render thread never waits for a configuration change.
    std::unique_lock guard(host->inputMutex_, std::try_to_lock);
    if (guard.owns_lock() && host->input_)
        host->input_(frames, data);
    else
        data->clear();
    return 0;
}

Status InterAppHost::connect(std::shared_ptr<OutputUnit> unit, const ComponentDescription& node,
                             const std::string& url) {
    if (!unit) return status::invalidParameter;
    disconnect();
    unit_ = std::move(unit);
    if (Status s = unit_->setRenderCallback(Scope::Input, 1, {inputProc, this})) return s;
    HostCallbacks callbacks;
    callbacks.hostUserData = this;
    callbacks.transportStateProc2 = transportState;
    if (!unit_->isInitialized()) unit_->initialize();
    unit_->setInterAppConnection(true, node, url, callbacks);
    return status::ok;
}

void InterAppHost::startPulling(uint32_t frames, uint64_t cycles,
                                std::function<void(const BufferList&, RenderActionFlags)> sink) {
    stop();
    if (!unit_) return;
    stopping_.store(false);
    thread_ = std::thread([this, frames, cycles, sink = std::move(sink)] {
        StreamFormat format;
        unit_->streamFormat(Scope::Output, 0, &format);
        const uint32_t buffers = format.bufferCount();
        std::vector<uint8_t> memory(size_t(frames) * format.bytesPerFrame * buffers);
        TimeStamp ts;
        ts.flags = TimeStamp::sampleTimeValid | TimeStamp::hostTimeValid;
        for (uint64_t n = 0; !stopping_.load() && (cycles == 0 || n < cycles); ++n) {
            BufferList list;
            list.count = buffers;
            for (uint32_t b = 0; b < buffers; ++b)
                list.buffers[b] = {format.channelsPerBuffer(), frames * format.bytesPerFrame,
                                   memory.data() + size_t(b) * frames * format.bytesPerFrame};
            ts.hostTime = hostTimeNow();
            RenderActionFlags flags = 0;
            unit_->render(&flags, ts, 0, frames, &list);
            ts.sampleTime += frames;
            pulled_.fetch_add(1);
            if (sink) sink(list, flags);
        }
    });
}

void InterAppHost::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

void InterAppHost::disconnect() {
    stop();
    if (!unit_) return;
    unit_->setRenderCallback(Scope::Input, 1, {});
    unit_->setInterAppConnection(false);
    unit_.reset();
}

}  // namespace audio
