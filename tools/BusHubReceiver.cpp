/*
 * Runs a thread that pulls the receiver port kBlockFrames at a time on a fixed period. Each block
 * is stamped with a sample time and a host time derived from it, and the loop tracks the longest
 * pull and the worst lateness. record() sizes and arms a recording on the calling thread. The loop
 * copies blocks into it until recordingTarget_ frames are in, then clears armed and sets full.
 * finishedRecording() then converts the recording to 16-bit PCM, writes the file and clears full,
 * which lets the next record() start.
 */
#include "tools/BusHubReceiver.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "pavirel/ports/PVAudioReceiverPort.h"
#include "pavirel/util/PVHostTime.h"
#include "platform/audio/AudioFileWriter.h"

BusHubReceiver::BusHubReceiver(std::shared_ptr<PVAudioReceiverPort> port) : port_(std::move(port)) {
    // Keeps 44100 when there is no port or its client rate is not positive.
    if (port_ && port_->clientFormat().sampleRate > 0) rate_ = port_->clientFormat().sampleRate;
}

BusHubReceiver::~BusHubReceiver() {
    stop();
}

void BusHubReceiver::start() {
    // A second start, or a start without a port, does nothing.
    if (thread_.joinable() || !port_) return;
    stopping_.store(false);
    thread_ = std::thread([this] { run(); });
}

void BusHubReceiver::stop() {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
}

bool BusHubReceiver::record(double seconds, const std::string& path) {
    // Refuses while the loop is filling a recording, or while a full one has not yet been
    // collected by finishedRecording().
    if (recordingArmed_.load() || recordingFull_.load()) return false;
    // The negated test `!(seconds > 0)` also rejects NaN.
    if (!(seconds > 0) || seconds > kMaxRecordSeconds || path.empty()) return false;
    // Frames from seconds. For example, 2.5 s at 44100 Hz is 110250 frames, which is 220500
    // interleaved floats.
    recordingTarget_ = uint64_t(std::llround(seconds * rate_));
    recording_.assign(size_t(recordingTarget_) * 2, 0.0f);
    recordingPath_ = path;
    recorded_.store(0);
    // The release store publishes the buffer, path and target before the loop's acquire load can
    // see the flag.
    recordingArmed_.store(true, std::memory_order_release);
    return true;
}

std::optional<BusHubReceiver::Finished> BusHubReceiver::finishedRecording() {
    // The acquire load pairs with the loop's release store, so every frame written is visible
    // here.
    if (!recordingFull_.load(std::memory_order_acquire)) return std::nullopt;
    Finished f;
    f.path = recordingPath_;
    f.frames = recordingTarget_;
    f.seconds = double(recordingTarget_) / rate_;
    double sum = 0;
    std::vector<int16_t> pcm(recording_.size());
    for (size_t i = 0; i < recording_.size(); ++i) {
        const float v = recording_[i];
        f.peak = std::max(f.peak, double(std::fabs(v)));
        sum += double(v) * v;
        // Clamped to ±1 before scaling, so a sample of 1.2 becomes 32767 instead of going out of
        // the int16 range.
        pcm[i] = int16_t(std::lrint(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    }
    f.rms = recording_.empty() ? 0 : std::sqrt(sum / double(recording_.size()));
    auto writer = audio::AudioFileWriter::create(f.path, audio::AudioFileType::Wave, int(rate_), 2);
    if (!writer.ok()) {
        f.error = writer.error().localizedDescription();
    } else {
        fnd::Status st = (*writer)->write(pcm.data(), int64_t(recordingTarget_));
        if (st.ok()) st = (*writer)->close();
        if (!st.ok()) f.error = st.error().localizedDescription();
    }
    // The memory is freed and the full flag cleared last, so record() can arm the next recording
    // only after this one is written.
    recording_.clear();
    recording_.shrink_to_fit();
    recordingFull_.store(false);
    return f;
}

void BusHubReceiver::run() {
    using Clock = std::chrono::steady_clock;
    std::vector<float> left(kBlockFrames), right(kBlockFrames);
    audio::BufferList list;
    list.count = 2;
    list.buffers[0] = {1, uint32_t(kBlockFrames * sizeof(float)), left.data()};
    list.buffers[1] = {1, uint32_t(kBlockFrames * sizeof(float)), right.data()};
    // For example, 512 frames at 44100 Hz gives a period of about 11.6 ms.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kBlockFrames / rate_));
    auto due = Clock::now();
    // Block times as a device clock gives them: steady with the samples, however late a
    // pull comes (the audio is pulled in step with the samples, so the hosted sources'
    // host-time alignment must not see the pulls' own jitter).
    const uint64_t startTicks = PVCurrentTimeInHostTicks();
    audio::TimeStamp ts;
    ts.flags = audio::TimeStamp::sampleTimeValid | audio::TimeStamp::hostTimeValid;
    while (!stopping_.load(std::memory_order_relaxed)) {
        const auto began = Clock::now();
        const double late = std::chrono::duration<double>(began - due).count();
        if (late > worstLate_.load(std::memory_order_relaxed)) worstLate_.store(late, std::memory_order_relaxed);
        // Host time follows the sample count, not the wall clock. At 44100 Hz, the eleventh block
        // starts at sample 5120, about 0.116 s after startTicks.
        ts.hostTime = startTicks + PVHostTicksFromSeconds(ts.sampleTime / rate_);
        PVAudioReceiverPortReceive(port_.get(), nullptr, &list, kBlockFrames, &ts);
        ts.sampleTime += kBlockFrames;
        const double pull = std::chrono::duration<double>(Clock::now() - began).count();
        if (pull > worstPull_.load(std::memory_order_relaxed)) worstPull_.store(pull, std::memory_order_relaxed);
        blocks_.fetch_add(1, std::memory_order_relaxed);

        if (recordingArmed_.load(std::memory_order_acquire)) {
            const uint64_t at = recorded_.load(std::memory_order_relaxed);
            // The last block may be only partly used: n is just what remains of the target.
            const uint64_t n = std::min<uint64_t>(kBlockFrames, recordingTarget_ - at);
            float* out = recording_.data() + size_t(at) * 2;
            for (uint64_t i = 0; i < n; ++i) {
                out[2 * i] = left[i];
                out[2 * i + 1] = right[i];
            }
            recorded_.store(at + n, std::memory_order_relaxed);
            if (at + n == recordingTarget_) {
                recordingArmed_.store(false, std::memory_order_relaxed);
                recordingFull_.store(true, std::memory_order_release);
            }
        }

        due += period;
        // A pull that came late (the machine was busy) is not made up with a burst of
        // pulls: like a device, the next one follows a period later. A burst would ask the
        // other app for audio faster than it makes it.
        const auto now = Clock::now();
        if (due < now) due = now;
        std::this_thread::sleep_until(due);
    }
}
