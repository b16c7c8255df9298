/*
 * Mixes every attached output unit into the device's interleaved float cycle. attach() and
 * detach() run under entriesMutex_: they build or remove an Entry owned by entries_, and publish
 * raw Entry pointers through table_.update. render() reads the published table and, for each
 * entry, has the unit render directly or through its Converter into the entry's `mixed` buffer,
 * then adds that buffer into the output.
 */
#include "platform/audio/DeviceMix.h"

#include <algorithm>
#include <cstring>

#include "platform/audio/OutputUnit.h"

namespace audio {

// Channels and maxFrames are at least 1; with maxFrames 0, render()'s loop would take pieces of 0
// frames and never finish.
DeviceMix::DeviceMix(double sampleRate, uint32_t channels, uint32_t maxFrames)
    : sampleRate_(sampleRate),
      channels_(std::max<uint32_t>(1, channels)),
      maxFrames_(std::max<uint32_t>(1, maxFrames)) {}

DeviceMix::~DeviceMix() = default;

// The duplicate check runs before the count check, so a repeated unit gets invalidParameter even
// when the mix is full.
Status DeviceMix::attach(OutputUnit& unit, double unitRate) {
    std::lock_guard<std::mutex> guard(entriesMutex_);
    for (auto& e : entries_)
        if (e->unit == &unit) return status::invalidParameter;
    if (entries_.size() >= maxUnits) return status::invalidPropertyValue;
    auto entry = std::make_unique<Entry>();
    entry->unit = &unit;
    entry->channels = channels_;
    entry->mixed.assign(size_t(maxFrames_) * channels_, 0.0f);
    // A rate of zero or less, or one equal to the device's, renders straight into `mixed` without
    // a converter.
    if (unitRate > 0 && unitRate != sampleRate_) {
        if (Status s =
                Converter::create(StreamFormat::floatInterleaved(unitRate, channels_),
                                  StreamFormat::floatInterleaved(sampleRate_, channels_), &entry->converter))
            return s;
        // The converter asks for at most one internal step (plus its look-ahead) at a time;
        // fewer frames than asked are fine for it.
        entry->inputFrames = Converter::kChunk;
        entry->input.assign(size_t(entry->inputFrames) * channels_, 0.0f);
    }
    Entry* raw = entry.get();
    entries_.push_back(std::move(entry));
    // The count can't pass maxUnits: entries_ and the table change together under the mutex, and
    // the size check above stops at maxUnits.
    table_.update([raw](Table& t) { t.entries[t.count++] = raw; });
    return status::ok;
}

void DeviceMix::detach(OutputUnit& unit) {
    std::lock_guard<std::mutex> guard(entriesMutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->unit == &unit; });
    if (it == entries_.end()) return;
    Entry* raw = it->get();
    // Returns once no device cycle can still see the entry; only then is it freed.
    table_.update([raw](Table& t) {
        uint32_t kept = 0;
        // Compacts in place, keeping the remaining units in their order of attachment.
        for (uint32_t i = 0; i < t.count; ++i)
            if (t.entries[i] != raw) t.entries[kept++] = t.entries[i];
        for (uint32_t i = kept; i < t.count; ++i) t.entries[i] = nullptr;
        t.count = kept;
    });
    // Erased only after the update, so the Entry and its buffers are freed once no cycle holds its
    // pointer.
    entries_.erase(it);
}

size_t DeviceMix::unitCount() const {
    std::lock_guard<std::mutex> guard(entriesMutex_);
    return entries_.size();
}

Status DeviceMix::convertInput(Converter*, uint32_t* ioPackets, BufferList* ioData, void* ref) {
    auto* e = static_cast<Entry*>(ref);
    // Clamped to the capacity of `input`, so the unit never writes past it; the converter accepts
    // fewer frames than it asked for.
    const uint32_t n = std::min(*ioPackets, e->inputFrames);
    e->unit->renderForDevice(n, e->input.data(), e->channels);
    ioData->count = 1;
    ioData->buffers[0] = {e->channels, uint32_t(n * e->channels * sizeof(float)), e->input.data()};
    *ioPackets = n;
    return status::ok;
}

void DeviceMix::render(float* out, uint32_t frames) {
    while (frames > 0) {
        // 1000 frames with maxFrames_ 512 are served as 512, then 488, so each piece fits in an
        // entry's `mixed` buffer.
        const uint32_t n = std::min(frames, maxFrames_);
        renderPiece(out, n);
        out += size_t(n) * channels_;
        frames -= n;
    }
}

void DeviceMix::renderPiece(float* out, uint32_t frames) {
    const size_t samples = size_t(frames) * channels_;
    // Zeroed first so units add onto silence, and an empty table leaves silence.
    std::memset(out, 0, samples * sizeof(float));
    table_.read([&](const Table& t) {
        for (uint32_t i = 0; i < t.count; ++i) {
            Entry* e = t.entries[i];
            float* piece = e->mixed.data();
            if (e->converter) {
                BufferList list;
                list.count = 1;
                list.buffers[0] = {channels_, uint32_t(samples * sizeof(float)), piece};
                uint32_t made = frames;
                e->converter->fill(&DeviceMix::convertInput, e, &made, &list);
                // A short fill leaves stale samples from an earlier piece in the tail; zeroing
                // them keeps them out of the sum.
                if (made < frames)
                    std::memset(piece + size_t(made) * channels_, 0,
                                (frames - made) * channels_ * sizeof(float));
            } else {
                e->unit->renderForDevice(frames, piece, channels_);
            }
            for (size_t s = 0; s < samples; ++s) out[s] += piece[s];
        }
    });
}

}  // namespace audio
