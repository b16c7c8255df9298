/*
 * Reads a local media file once, on first demand, through FFmpeg and keeps what it found. That
 * covers the tracks with their timing and format, the longest duration, whether anything is
 * encrypted, whether the audio can be exported, and the tags and pictures as metadata items. Every
 * accessor goes through loaded(), whose call_once fills the shared Loaded record; later calls only
 * read it. FFmpeg's tag names are mapped to the file's own key space and to common keys by a fixed
 * table. A load failure is kept as the error, and the other fields stay at their defaults.
 */
#include "platform/media/Asset.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/detail/FFmpegInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/encryption_info.h>
}

namespace media {

namespace {

using audio::detail::TagFamily;

// How many packets the load reads to see each track's first one, and then, when no
// audio packet came, to find the audio alone.
constexpr int kProbePackets = 200;
constexpr int kAudioProbePackets = 20000;

struct KeyNames {
    const char* ffmpeg;     // FFmpeg's generic name
    const char* commonKey;  // "" when none
    const char* itunes;
    const char* id3;
    const char* vorbis;
    const char* riff;
};

// Each row maps an FFmpeg tag name to its common key and to the name each tag family uses. "tmpo"
// and "TBPM" share one set of names, so the tempo is named alike whichever spelling FFmpeg
// reports.
constexpr KeyNames kKeys[] = {
    {"title", commonkey::title, "©nam", "TIT2", "TITLE", "INAM"},
    {"artist", commonkey::artist, "©ART", "TPE1", "ARTIST", "IART"},
    {"album", commonkey::albumName, "©alb", "TALB", "ALBUM", "IPRD"},
    {"album_artist", "", "aART", "TPE2", "ALBUMARTIST", "IAAR"},
    {"composer", commonkey::creator, "©wrt", "TCOM", "COMPOSER", "IMUS"},
    {"genre", commonkey::type, "©gen", "TCON", "GENRE", "IGNR"},
    {"date", commonkey::creationDate, "©day", "TDRC", "DATE", "ICRD"},
    {"comment", commonkey::description, "©cmt", "COMM", "COMMENT", "ICMT"},
    {"copyright", commonkey::copyrights, "cprt", "TCOP", "COPYRIGHT", "ICOP"},
    {"publisher", commonkey::publisher, "©pub", "TPUB", "ORGANIZATION", "IPUB"},
    {"language", commonkey::language, "©lan", "TLAN", "LANGUAGE", "ILNG"},
    {"track", "", "trkn", "TRCK", "TRACKNUMBER", "ITRK"},
    {"disc", "", "disk", "TPOS", "DISCNUMBER", "IPRT"},
    {"tmpo", "", "tmpo", "TBPM", "BPM", "IBPM"},
    {"TBPM", "", "tmpo", "TBPM", "BPM", "IBPM"},
    {"lyrics", "", "©lyr", "USLT", "LYRICS", "ILYR"},
};

// CAF info keys ("year", "comments", ...) that name a common key under another word.
const char* coreAudioCommonKey(const std::string& key) {
    // Matched ignoring case; any other CAF key gets no common key.
    if (strcasecmp(key.c_str(), "year") == 0) return commonkey::creationDate;
    if (strcasecmp(key.c_str(), "comments") == 0) return commonkey::description;
    return "";
}

const char* keySpaceOf(TagFamily f) {
    switch (f) {
        case TagFamily::ITunes:
            return keyspace::itunes;
        case TagFamily::ID3:
            return keyspace::id3;
        case TagFamily::Vorbis:
            return keyspace::vorbis;
        case TagFamily::Riff:
            return keyspace::riff;
        case TagFamily::CoreAudio:
            return keyspace::coreAudio;
        case TagFamily::Other:
            return keyspace::other;
    }
    // Reached only for a value outside the enumeration, so the function always returns something.
    return keyspace::other;
}

const char* artworkKey(TagFamily f) {
    switch (f) {
        case TagFamily::ITunes:
            return "covr";
        case TagFamily::ID3:
            return "APIC";
        case TagFamily::Vorbis:
            return "METADATA_BLOCK_PICTURE";
        default:
            return "artwork";
    }
}

// Starts from FFmpeg's key and the tag text, in the family's key space. A case-insensitive table
// match sets the common key and, for the four named families, replaces the key with that family's
// own name; CAF and other files keep FFmpeg's name. Without a match, CAF keys may still get a
// common key, and Vorbis keys are upper-cased.
MetadataItem textItem(const audio::detail::Tag& tag, TagFamily family) {
    MetadataItem item;
    item.keySpace = keySpaceOf(family);
    item.key = tag.key;
    item.value = fnd::Value(tag.value);
    for (const KeyNames& k : kKeys) {
        if (strcasecmp(tag.key.c_str(), k.ffmpeg) != 0) continue;
        item.commonKey = k.commonKey;
        switch (family) {
            case TagFamily::ITunes:
                item.key = k.itunes;
                break;
            case TagFamily::ID3:
                item.key = k.id3;
                break;
            case TagFamily::Vorbis:
                item.key = k.vorbis;
                break;
            case TagFamily::Riff:
                item.key = k.riff;
                break;
            default:
                break;
        }
        return item;
    }
    if (family == TagFamily::CoreAudio) item.commonKey = coreAudioCommonKey(tag.key);
    if (family == TagFamily::Vorbis)
        for (char& c : item.key) c = char(std::toupper(static_cast<unsigned char>(c)));
    return item;
}

// Unset timestamps and non-positive time bases give an invalid Time. For a base n/d the time is
// ts·n ticks of 1/d second, so ts 3 at 1001/30000 gives 3003/30000 s. A product that overflows
// also gives an invalid Time instead of a wrapped value.
Time streamTime(int64_t ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return Time{};
    if (tb.num == 1) return Time::make(ts, tb.den);
    // A time base such as 1001/30000: count in its denominator's ticks when that fits.
    int64_t value = 0;
    if (__builtin_mul_overflow(ts, int64_t(tb.num), &value)) return Time{};
    return Time::make(value, tb.den);
}

// Sample-entry codes that mark protected content, compared with the stream's codec tag.
bool isEncryptedTag(uint32_t tag) {
    return tag == MKTAG('d', 'r', 'm', 's') || tag == MKTAG('d', 'r', 'm', 'i') ||
           tag == MKTAG('e', 'n', 'c', 'a') || tag == MKTAG('e', 'n', 'c', 'v') ||
           tag == MKTAG('p', '6', '0', '8');
}

}  // namespace

struct Asset::Loaded {
    std::optional<fnd::Error> error;
    bool protectedContent = false;
    bool exportable = false;
    Time duration;
    std::vector<AssetTrack> tracks;
    std::vector<MetadataItem> metadata;
};

// Only file URLs get a path; any other URL leaves path_ empty, which loaded() reports as not
// found.
Asset::Asset(fnd::URL url) : url_(std::move(url)) {
    if (url_.isFileURL()) path_ = url_.path();
}

std::shared_ptr<Asset> Asset::make(const fnd::URL& url) {
    return std::shared_ptr<Asset>(new Asset(url));
}

std::shared_ptr<Asset> Asset::make(const std::string& path) {
    return make(fnd::URL::fileURL(path, false));
}

const Asset::Loaded& Asset::loaded() const {
    // call_once makes concurrent first callers wait for a single load. Every way out of the lambda
    // sets loaded_, so the dereference below is valid.
    std::call_once(once_, [this] {
        auto l = std::make_shared<Loaded>();
        if (path_.empty()) {
            l->error = audio::audioFileError(audio::AudioFileErrorCode::NotFound,
                                             "Only local files can be read.", url_.absoluteString());
            loaded_ = std::move(l);
            return;
        }
        auto opened = audio::detail::InputFile::open(path_);
        if (!opened) {
            l->error = opened.error();
            loaded_ = std::move(l);
            return;
        }
        AVFormatContext* fmt = (*opened)->format();
        const TagFamily family = audio::detail::tagFamily(fmt);

        // Tracks, their durations, and the encryption their sample entries declare.
        std::vector<int> trackOfStream(fmt->nb_streams, -1);
        // Starting below zero lets even a zero-second track supply the duration.
        double longest = -1;
        // Attached pictures are not tracks: their streams keep -1 in trackOfStream, which the
        // later loops use to skip them. Track IDs are the stream index plus one, so they stay tied
        // to their stream even when pictures are skipped.
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            const AVStream* st = fmt->streams[i];
            if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
            const AVCodecParameters* par = st->codecpar;
            AssetTrack t;
            t.trackID_ = int(i) + 1;
            switch (par->codec_type) {
                case AVMEDIA_TYPE_AUDIO:
                    t.mediaType_ = MediaType::Audio;
                    break;
                case AVMEDIA_TYPE_VIDEO:
                    t.mediaType_ = MediaType::Video;
                    break;
                case AVMEDIA_TYPE_SUBTITLE:
                    t.mediaType_ = MediaType::Subtitle;
                    break;
                default:
                    t.mediaType_ = MediaType::Other;
                    break;
            }
            t.codecName_ = avcodec_get_name(par->codec_id);
            // A base of 1/d gives d ticks per second. Otherwise the count is rounded down and
            // never falls below 1, so 1001/30000 gives 29.
            if (st->time_base.num > 0 && st->time_base.den > 0)
                t.naturalTimeScale_ = st->time_base.num == 1
                                          ? st->time_base.den
                                          : int32_t(std::max(1, st->time_base.den / st->time_base.num));
            t.duration_ = streamTime(st->duration, st->time_base);
            if (t.mediaType_ == MediaType::Audio) {
                t.sampleRate_ = par->sample_rate;
                t.channels_ = par->ch_layout.nb_channels;
            } else if (t.mediaType_ == MediaType::Video) {
                t.width_ = par->width;
                t.height_ = par->height;
                if (st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0)
                    t.nominalFrameRate_ = av_q2d(st->avg_frame_rate);
                // The real base frame rate is preferred, with the average as fallback: 30000/1001
                // fps gives a minimum frame duration of 1001/30000 s.
                AVRational r = st->r_frame_rate.num > 0 && st->r_frame_rate.den > 0 ? st->r_frame_rate
                                                                                    : st->avg_frame_rate;
                if (r.num > 0 && r.den > 0) t.minFrameDuration_ = Time::make(r.den, r.num);
            }
            // Protection may show in the codec tag or in encryption side data on the stream; the
            // probe below also checks the packets.
            if (isEncryptedTag(par->codec_tag) ||
                av_stream_get_side_data(st, AV_PKT_DATA_ENCRYPTION_INIT_INFO, nullptr))
                l->protectedContent = true;
            if (t.duration_.isValid() && t.duration_.seconds() > longest) {
                longest = t.duration_.seconds();
                l->duration = t.duration_;
            }
            trackOfStream[i] = int(l->tracks.size());
            l->tracks.push_back(std::move(t));
        }
        // The container's own duration, in AV_TIME_BASE units, is used only when no track had a
        // valid one.
        if (!l->duration.isValid() && fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
            l->duration = Time::make(fmt->duration, AV_TIME_BASE);

        // The first packets: every track shows whether its data is encrypted, and the
        // audio shows that it can be read at all. A file that stores its audio far behind
        // its video gets a second, longer look at the audio alone.
        std::vector<bool> seen(fmt->nb_streams, false);
        AVPacket* pkt = av_packet_alloc();
        // Reads at most `limit` packets, until every track that is neither a picture nor discarded
        // has shown one. Invalid packets are skipped but count toward the limit; end of file or
        // any other read error stops the loop. `seen` persists across calls, so the second probe
        // continues where the first stopped.
        auto probe = [&](int limit) {
            size_t pending = 0;
            for (unsigned i = 0; i < fmt->nb_streams; ++i)
                pending += trackOfStream[i] >= 0 && !seen[i] && fmt->streams[i]->discard != AVDISCARD_ALL;
            for (int n = 0; pkt && pending > 0 && n < limit; ++n) {
                int r = av_read_frame(fmt, pkt);
                if (r == AVERROR_EOF) break;
                if (r < 0) {
                    if (r == AVERROR_INVALIDDATA) continue;
                    break;
                }
                unsigned s = unsigned(pkt->stream_index);
                // Packets of picture streams, of streams already seen, or with an index beyond the
                // streams counted at the start are only released.
                if (s < seen.size() && trackOfStream[s] >= 0 && !seen[s]) {
                    seen[s] = true;
                    --pending;
                    if (av_packet_get_side_data(pkt, AV_PKT_DATA_ENCRYPTION_INFO, nullptr))
                        l->protectedContent = true;
                }
                // Releasing each packet lets the same AVPacket be reused for the next read.
                av_packet_unref(pkt);
            }
        };
        probe(kProbePackets);
        // Audio counts as missing only when the file has audio tracks and none of them delivered a
        // packet in the first probe.
        bool audioSeen = false, audioMissing = false;
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            if (trackOfStream[i] < 0 || fmt->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            (seen[i] ? audioSeen : audioMissing) = true;
        }
        if (!audioSeen && audioMissing) {
            // Discarding every non-audio stream leaves the second probe's pending count to the
            // audio tracks alone.
            for (unsigned i = 0; i < fmt->nb_streams; ++i)
                if (fmt->streams[i]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
                    fmt->streams[i]->discard = AVDISCARD_ALL;
            probe(kAudioProbePackets);
        }
        av_packet_free(&pkt);

        // Export needs an audio track that delivered a packet, has a decoder in this FFmpeg build,
        // and declares both a sample rate and channels. Any protected content clears it
        // afterwards.
        for (unsigned i = 0; i < fmt->nb_streams; ++i) {
            if (trackOfStream[i] < 0 || !seen[i]) continue;
            const AVCodecParameters* par = fmt->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_AUDIO && avcodec_find_decoder(par->codec_id) &&
                par->sample_rate > 0 && par->ch_layout.nb_channels > 0)
                l->exportable = true;
        }
        if (l->protectedContent) l->exportable = false;

        // Tags, then the pictures.
        for (const audio::detail::Tag& tag : audio::detail::fileTags(**opened))
            l->metadata.push_back(textItem(tag, family));
        // Each attached picture becomes an artwork item. The Value copies the bytes before they
        // are moved into dataValue, so the item carries them both ways.
        for (audio::detail::Picture& p : audio::detail::attachedPictures(fmt)) {
            MetadataItem item;
            item.keySpace = keySpaceOf(family);
            item.key = artworkKey(family);
            item.commonKey = commonkey::artwork;
            item.value = fnd::Value(p.bytes);
            item.dataValue = std::move(p.bytes);
            l->metadata.push_back(std::move(item));
        }
        loaded_ = std::move(l);
    });
    return *loaded_;
}

bool Asset::isReadable() const {
    return !loaded().error;
}
std::optional<fnd::Error> Asset::loadError() const {
    return loaded().error;
}
bool Asset::hasProtectedContent() const {
    return loaded().protectedContent;
}
bool Asset::isExportable() const {
    return loaded().exportable;
}
Time Asset::duration() const {
    return loaded().duration;
}
// Answers copies, so callers cannot change the loaded record.
std::vector<AssetTrack> Asset::tracks() const {
    return loaded().tracks;
}

std::vector<AssetTrack> Asset::tracks(MediaType type) const {
    std::vector<AssetTrack> out;
    for (const AssetTrack& t : loaded().tracks)
        if (t.mediaType() == type) out.push_back(t);
    return out;
}

std::vector<MetadataItem> Asset::metadata() const {
    return loaded().metadata;
}

// Keeps the items that received a common key, in their loaded order.
std::vector<MetadataItem> Asset::commonMetadata() const {
    std::vector<MetadataItem> out;
    for (const MetadataItem& m : loaded().metadata)
        if (!m.commonKey.empty()) out.push_back(m);
    return out;
}

}  // namespace media
