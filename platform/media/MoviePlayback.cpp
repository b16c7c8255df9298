/*
 * Decodes up to kMaxSoundSeconds of a take's sound into memory as 16-bit interleaved stereo, gives
 * the asset to a Player for the pictures, and sets up an output unit whose render callback reads
 * from that buffer. The main thread and the callback share three atomics: position_ and until_,
 * both in sample frames, and playing_. play() and seek() write them. render() advances position_
 * by the frames it emits and clears playing_ when it reaches until_, so currentTime() follows what
 * the device has consumed.
 */
#include "platform/media/MoviePlayback.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/audio/Component.h"
#include "platform/audio/OutputUnit.h"
#include "platform/audio/SongFile.h"
#include "platform/foundation/Log.h"
#include "platform/media/Asset.h"
#include "platform/media/VideoFrameReader.h"

namespace media {

fnd::Result<std::unique_ptr<MoviePlayback>> MoviePlayback::open(const std::string& path) {
    std::unique_ptr<MoviePlayback> p(new MoviePlayback);
    std::shared_ptr<Asset> asset = Asset::make(path);
    // An unreadable asset ends open() with the asset's own load error, or a generic one when it
    // has none.
    if (!asset->isReadable())
        return asset->loadError().value_or(fnd::Error(kVideoErrorDomain, 1, "The take cannot be read."));
    const Time length = asset->duration();
    // An invalid or negative duration counts as 0, which then clamps every seek and play range to
    // 0.
    p->duration_ = length.isValid() ? std::max(0.0, length.seconds()) : 0.0;

    if (auto song = audio::SongFile::open(path); song.ok()) {
        audio::SongFile& file = *song.value();
        // If the file cannot be converted to this format, sound_ stays empty and playback runs
        // silent at the same pace.
        if (file.setClientFormat(audio::StreamFormat::int16Interleaved(kSampleRate, kChannels)).ok()) {
            // The cap is 600 s × 44100 = 26,460,000 frames, which is about 106 MB of stereo int16.
            const int64_t frames =
                std::min<int64_t>(file.clientLengthFrames(), int64_t(kMaxSoundSeconds * kSampleRate));
            // Zero-filled up front, so a short read leaves silence and render() never allocates.
            p->sound_.assign(size_t(frames) * kChannels, 0);
            int64_t got = 0;
            while (got < frames) {
                auto r = file.read(p->sound_.data() + got * kChannels, frames - got);
                if (!r.ok() || r.value() == 0) break;  // the rest stays silent
                got += r.value();
            }
        }
    }

    p->player_ = Player::playerWithPlayerItem(PlayerItem::playerItemWithAsset(asset));
    std::shared_ptr<audio::Unit> unit;
    audio::ComponentDescription io{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                   audio::component::manufacturerSystem};
    // With no output component, unit_ stays null and play() only sets the atomics.
    if (audio::Component* component = audio::Component::find(io)) component->newInstance(&unit);
    p->unit_ = std::dynamic_pointer_cast<audio::OutputUnit>(unit);
    if (p->unit_) {
        // The callback gets this object's raw pointer as refCon, so the unit must be stopped
        // before the object goes.
        p->unit_->setRenderCallback(audio::Scope::Input, 0, {&MoviePlayback::render, p.get()});
        p->unit_->setStreamFormat(audio::Scope::Input, 0,
                                  audio::StreamFormat::floatInterleaved(kSampleRate, kChannels));
        p->unit_->initialize();
    }
    return p;
}

MoviePlayback::~MoviePlayback() {
    if (unit_) unit_->stop();  // returns after the last render cycle
}

double MoviePlayback::currentTime() const {
    // For example, 66150 frames / 44100 = 1.5 s.
    return double(position_.load(std::memory_order_acquire)) / kSampleRate;
}

void MoviePlayback::seek(double seconds) {
    // Clamped to [0, duration_] and rounded to the nearest frame, so 2.5 s becomes 110250.
    position_.store(int64_t(std::llround(std::clamp(seconds, 0.0, duration_) * kSampleRate)),
                    std::memory_order_release);
}

void MoviePlayback::play(double from, double until) {
    // Stops the unit first, so no render cycle runs while position_ and until_ are rewritten.
    pause();
    seek(from);
    // If until lies below from, render() emits nothing and clears playing_ on its first cycle.
    until_.store(int64_t(std::llround(std::clamp(until, 0.0, duration_) * kSampleRate)),
                 std::memory_order_release);
    playing_.store(true, std::memory_order_release);
    if (!unit_) return;
    if (audio::Status s = unit_->start(); s != audio::status::ok) {
        fnd::logf(fnd::LogLevel::Notice, "The take plays without sound (%d).", int(s));
        playing_.store(false, std::memory_order_release);
    }
}

void MoviePlayback::pause() {
    playing_.store(false, std::memory_order_release);
    if (unit_) unit_->stop();
}

audio::Status MoviePlayback::render(void* refCon, audio::RenderActionFlags*, const audio::TimeStamp*,
                                    uint32_t, uint32_t frames, audio::BufferList* data) {
    auto* self = static_cast<MoviePlayback*>(refCon);
    if (data->count == 0 || !data->buffers[0].data) return audio::status::ok;
    auto* out = static_cast<float*>(data->buffers[0].data);
    // Silence comes first, so a paused take and any frames past until_ output zeros.
    std::memset(out, 0, size_t(frames) * kChannels * sizeof(float));
    if (!self->playing_.load(std::memory_order_acquire)) return audio::status::ok;
    const int64_t at = self->position_.load(std::memory_order_acquire);
    const int64_t until = self->until_.load(std::memory_order_acquire);
    // For example, with at = 1000, until = 1300 and 512 frames, n is 300.
    const int64_t n = std::clamp<int64_t>(until - at, 0, frames);
    const int64_t have = int64_t(self->sound_.size()) / kChannels;
    const int16_t* pcm = self->sound_.data();
    for (int64_t i = 0; i < n; ++i) {
        const int64_t f = at + i;
        // Frames past the decoded sound stay silent but still advance position_, which keeps the
        // pace.
        if (f < 0 || f >= have) continue;
        out[2 * i] = float(pcm[2 * f]) * (1.0f / 32768.0f);
        out[2 * i + 1] = float(pcm[2 * f + 1]) * (1.0f / 32768.0f);
    }
    // Advances by n, not by frames, so the position stops exactly at until_.
    self->position_.store(at + n, std::memory_order_release);
    if (at + n >= until) self->playing_.store(false, std::memory_order_release);
    return audio::status::ok;
}

}  // namespace media
