/*
 * Opens a song file and reads it as interleaved 16-bit or float PCM, with one or two channels, at
 * a rate the client chooses. open() first tries a plain 16-bit WAVE file, which WaveReader serves
 * with pread straight into the caller's buffer. Anything else, or a WAVE file read at another
 * rate, goes through openWithDecoder(), which builds a Decoder over FFmpeg's demuxer, decoder and
 * resampler. The Decoder fills an audio FIFO in the client format one frame at a time; read()
 * drains it, with failed packets turned into silence and a short end padded within a tolerance.
 * The length is fixed at open time, and setClientFormat() must come before the first read.
 */
#include "platform/audio/SongFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/WaveFileHeader.h"
#include "platform/audio/detail/FFmpegInput.h"
#include "platform/foundation/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

namespace audio {

namespace {

using Code = AudioFileErrorCode;

// A run of undecodable packets this long means the stream is not audio we can read.
constexpr int kSongFileMaxConsecutiveErrors = 256;
// When the decoder (or the resampler's tail) comes up this many client frames short of
// the exact length, the rest is silence; a larger shortfall is a truncated file. Up to
// one decoded frame is also tolerated: some encoders state a length that includes part
// of a block their decoders never output (FFmpeg's Vorbis files end 128 frames short).
constexpr int64_t kEndTolerance = 64;

// Opens the container at `path` for reading local files only.
int openContainer(const std::string& path, bool ignoreEditList, AVFormatContext** out) {
    // The whitelists limit FFmpeg to the file protocol and the song demuxers. The explicit file:
    // prefix makes a path containing a colon read as a plain file name.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", detail::songDemuxerWhitelist(), 0);
    // Only the MP4-family length check sets this, to see the media's duration without the edit
    // list.
    if (ignoreEditList) av_dict_set(&options, "ignore_editlist", "1", 0);
    std::string url = "file:" + path;
    int r = avformat_open_input(out, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (r < 0) return r;
    // On a stream-info failure the context is closed here, so the caller owns *out only when the
    // result is non-negative.
    r = avformat_find_stream_info(*out, nullptr);
    if (r < 0) avformat_close_input(out);
    return r;
}

FourCC codecFourCC(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_AAC: return fourCC("aac ");
        case AV_CODEC_ID_MP3: return fourCC(".mp3");
        case AV_CODEC_ID_FLAC: return fourCC("flac");
        case AV_CODEC_ID_ALAC: return fourCC("alac");
        case AV_CODEC_ID_VORBIS: return fourCC("vorb");
        case AV_CODEC_ID_OPUS: return fourCC("opus");
        // Codecs outside this list report a format ID of 0.
        default: return 0;
    }
}

StreamFormat describeFileFormat(const AVCodecParameters* par) {
    StreamFormat f;
    f.sampleRate = par->sample_rate;
    f.channelsPerFrame = uint32_t(par->ch_layout.nb_channels);
    const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
    // PCM codecs are recognised by the pcm_ name prefix; the next letter picks float or signed,
    // and a be suffix marks big-endian. pcm_s24be in stereo gives signed, big-endian, 24 bits and
    // 6 bytes per frame.
    bool pcm = desc && std::strncmp(desc->name, "pcm_", 4) == 0;
    if (pcm) {
        std::string name = desc->name;
        f.formatID = StreamFormat::linearPCM;
        int bits = av_get_bits_per_sample(par->codec_id);
        f.bitsPerChannel = uint32_t(bits);
        f.formatFlags = StreamFormat::flagIsPacked;
        if (name.find("pcm_f") == 0) f.formatFlags |= StreamFormat::flagIsFloat;
        else if (name.find("pcm_s") == 0) f.formatFlags |= StreamFormat::flagIsSignedInteger;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, "be") == 0)
            f.formatFlags |= StreamFormat::flagIsBigEndian;
        f.framesPerPacket = 1;
        f.bytesPerFrame = f.channelsPerFrame * uint32_t(bits / 8);
        f.bytesPerPacket = f.bytesPerFrame;
    } else {
        f.formatID = codecFourCC(par->codec_id);
        // Compressed streams may report no frame size or bit depth; negative values become 0.
        f.framesPerPacket = uint32_t(std::max(par->frame_size, 0));
        f.bitsPerChannel = uint32_t(std::max(par->bits_per_raw_sample, 0));
    }
    return f;
}

int64_t samplesOf(int64_t ts, AVRational timeBase, int rate) {
    // Converts a time-base count to samples: with a 1/90000 time base at 44100 Hz, 90000 ticks are
    // 44100 samples.
    return av_rescale_q(ts, timeBase, AVRational{1, rate});
}

// The stream's decoded length from its packets: every packet's duration, less the
// samples the demuxer marks for skipping at the start and discarding at the end.
// -1 when a packet has no duration (the caller then counts decoded samples).
int64_t scanPackets(const std::string& path, int streamIndex, int rate) {
    AVFormatContext* fmt = nullptr;
    // A separate context is opened, so the position of the caller's decoder is untouched.
    if (openContainer(path, false, &fmt) < 0) return -1;
    if (streamIndex >= int(fmt->nb_streams)) {
        avformat_close_input(&fmt);
        return -1;
    }
    // Every other stream is marked discarded, so the demuxer skips it.
    for (unsigned i = 0; i < fmt->nb_streams; ++i)
        if (int(i) != streamIndex) fmt->streams[i]->discard = AVDISCARD_ALL;
    AVRational tb = fmt->streams[streamIndex]->time_base;
    AVPacket* pkt = av_packet_alloc();
    int64_t total = 0;
    bool unknown = false;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == streamIndex) {
            // One packet without a duration makes the whole sum unknown, though the scan still
            // runs to the end.
            if (pkt->duration <= 0) unknown = true;
            int64_t d = samplesOf(pkt->duration, tb, rate);
            if (!(pkt->flags & AV_PKT_FLAG_DISCARD)) {
                size_t size = 0;
                const uint8_t* side = av_packet_get_side_data(pkt, AV_PKT_DATA_SKIP_SAMPLES, &size);
                // The side data's first four bytes count samples to skip at the start and the next
                // four samples to discard at the end. A 1152-sample packet with a skip of 576 adds
                // 576.
                if (side && size >= 8) {
                    uint32_t skip, discard;
                    std::memcpy(&skip, side, 4);
                    std::memcpy(&discard, side + 4, 4);
                    d -= int64_t(skip) + int64_t(discard);
                }
                // A trim larger than its packet adds nothing rather than shrinking the total.
                total += std::max<int64_t>(d, 0);
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return unknown ? -1 : total;
}

// Counts the samples the decoder produces for the whole stream.
int64_t countDecodedSamples(const std::string& path, int streamIndex) {
    AVFormatContext* fmt = nullptr;
    if (openContainer(path, false, &fmt) < 0) return -1;
    // The result stays -1 when the stream, decoder or decoder start fails. Once decoding starts, a
    // count is returned even if some packets fail.
    int64_t total = -1;
    AVCodecContext* ctx = nullptr;
    if (streamIndex < int(fmt->nb_streams)) {
        AVStream* st = fmt->streams[streamIndex];
        const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
        ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (ctx && avcodec_parameters_to_context(ctx, st->codecpar) >= 0) {
            ctx->pkt_timebase = st->time_base;
            if (avcodec_open2(ctx, codec, nullptr) >= 0) {
                for (unsigned i = 0; i < fmt->nb_streams; ++i)
                    if (int(i) != streamIndex) fmt->streams[i]->discard = AVDISCARD_ALL;
                AVPacket* pkt = av_packet_alloc();
                AVFrame* frame = av_frame_alloc();
                total = 0;
                auto drain = [&] {
                    while (avcodec_receive_frame(ctx, frame) >= 0) {
                        total += frame->nb_samples;
                        av_frame_unref(frame);
                    }
                };
                while (av_read_frame(fmt, pkt) >= 0) {
                    if (pkt->stream_index == streamIndex) {
                        // Send errors are ignored; only frames that are actually received are
                        // counted.
                        avcodec_send_packet(ctx, pkt);
                        drain();
                    }
                    av_packet_unref(pkt);
                }
                // The null packet flushes the decoder, so its delayed frames are counted too.
                avcodec_send_packet(ctx, nullptr);
                drain();
                av_frame_free(&frame);
                av_packet_free(&pkt);
            }
        }
    }
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return total;
}

}  // namespace

// The demuxer, decoder and converter of one open file.
struct SongFile::Decoder {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    SwrContext* swr = nullptr;
    AVAudioFifo* fifo = nullptr;
    int streamIndex = -1;
    AVRational timeBase{1, 1};
    // This is the stream's rate; pendingSilence and lastPacketSamples count at it.
    int fileRate = 0;
    // Set from the first packet of the stream. The MP4 length check reads a negative value as
    // priming.
    int64_t firstPacketPts = AV_NOPTS_VALUE;

    // The converter's configuration.
    int inRate = 0;
    AVSampleFormat inFormat = AV_SAMPLE_FMT_NONE;
    AVChannelLayout inLayout{};
    int outRate = 0;
    int outChannels = 0;
    AVSampleFormat outFormat = AV_SAMPLE_FMT_NONE;
    int outBytesPerFrame = 0;
    // Scratch output for swr_convert, resized for each call and copied into the FIFO.
    std::vector<uint8_t> converted;

    bool framePending = false;      // `frame` holds audio that was decoded but not converted
    bool demuxEnded = false;        // the decoder has been told the stream ended
    bool ended = false;             // everything decoded and converted
    int64_t pendingSilence = 0;     // file-rate frames of silence owed for failed packets
    int64_t lastPacketSamples = 0;  // duration of the packet last sent to the decoder
    int64_t largestFrame = 0;       // the most samples one decoded frame has held
    // Each decoded frame resets this. Reaching kSongFileMaxConsecutiveErrors marks the file
    // undecodable.
    int consecutiveErrors = 0;
    int decodeErrors = 0;
    // Once this is set, nextFrame() stops, and read() reports it after returning what it already
    // delivered.
    std::optional<fnd::Error> failure;
    std::string path;

    ~Decoder() {
        swr_free(&swr);
        if (fifo) av_audio_fifo_free(fifo);
        av_channel_layout_uninit(&inLayout);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }

    void noteDecodeError(int err) {
        ++decodeErrors;
        ++consecutiveErrors;
        // The failed packet's duration becomes owed silence. Clearing lastPacketSamples keeps a
        // second error before the next packet from owing it twice.
        pendingSilence += lastPacketSamples;
        lastPacketSamples = 0;
        // Only the first three errors are logged.
        if (decodeErrors <= 3)
            fnd::log(fnd::LogLevel::Debug, "SongFile: a packet of " + path +
                                               " did not decode (" + ffmpegErrorText(err) + "); silence instead");
        if (consecutiveErrors >= kSongFileMaxConsecutiveErrors)
            failure = audioFileError(Code::InvalidData, "The audio in the file could not be decoded.", path);
    }

    // Decodes the next frame into `frame`: 1 when there is one, 0 at the end of the
    // stream, -1 on a failure (`failure` set).
    int nextFrame() {
        for (;;) {
            if (failure) return -1;
            // Frames already inside the decoder are taken before another packet is read, as the
            // send/receive API expects.
            int r = avcodec_receive_frame(codec, frame);
            if (r >= 0) {
                consecutiveErrors = 0;
                largestFrame = std::max<int64_t>(largestFrame, frame->nb_samples);
                return 1;
            }
            // The decoder reports EOF only after the flush sent at the end of the demuxed stream.
            if (r == AVERROR_EOF) return 0;
            // Any other receive error counts as a decode error and the loop goes on; the
            // consecutive limit ends it.
            if (r != AVERROR(EAGAIN)) {
                noteDecodeError(r);
                continue;
            }
            // Once the decoder has been flushed there is no more input to feed, so EAGAIN here
            // means the end.
            if (demuxEnded) return 0;
            r = av_read_frame(format, packet);
            if (r == AVERROR_EOF) {
                demuxEnded = true;
                // The null packet flushes the decoder; the loop then receives the remaining frames
                // until EOF.
                avcodec_send_packet(codec, nullptr);
                continue;
            }
            if (r < 0) {
                // Corrupt data from the demuxer is skipped up to the same consecutive limit. Any
                // other read error ends the file as unreadable.
                if (r == AVERROR_INVALIDDATA && ++consecutiveErrors < kSongFileMaxConsecutiveErrors) continue;
                failure = audioFileError(Code::ReadFailed,
                                         "The file could not be read: " + ffmpegErrorText(r) + ".", path);
                return -1;
            }
            if (packet->stream_index != streamIndex) {
                av_packet_unref(packet);
                continue;
            }
            if (firstPacketPts == AV_NOPTS_VALUE) firstPacketPts = packet->pts;
            // The duration is remembered so that a failed decode can owe it as silence. Discarded
            // packets and packets without a duration owe nothing.
            lastPacketSamples = (packet->flags & AV_PKT_FLAG_DISCARD) || packet->duration <= 0
                                    ? 0
                                    : samplesOf(packet->duration, timeBase, fileRate);
            r = avcodec_send_packet(codec, packet);
            av_packet_unref(packet);
            // A rejected packet owes its duration as silence. EAGAIN and EOF are not counted as
            // errors.
            if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_EOF) noteDecodeError(r);
        }
    }

    bool configureConverter(const AVFrame* f) {
        swr_free(&swr);
        av_channel_layout_uninit(&inLayout);
        // A frame whose layout is unspecified or empty gets the default layout for its channel
        // count (at least one), so the resampler has a usable input.
        if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || f->ch_layout.nb_channels <= 0)
            av_channel_layout_default(&inLayout, std::max(f->ch_layout.nb_channels, 1));
        else
            av_channel_layout_copy(&inLayout, &f->ch_layout);
        // A frame without a rate is taken to be at the stream's rate; sameInput() assumes the
        // same.
        inRate = f->sample_rate > 0 ? f->sample_rate : fileRate;
        inFormat = AVSampleFormat(f->format);
        AVChannelLayout outLayout{};
        av_channel_layout_default(&outLayout, outChannels);
        int r = swr_alloc_set_opts2(&swr, &outLayout, outFormat, outRate, &inLayout, inFormat, inRate, 0, nullptr);
        av_channel_layout_uninit(&outLayout);
        if (r < 0) return false;
        if (inLayout.nb_channels == 1 && outChannels == 2) {
            // Mono plays at full level on both sides (the default mix lowers it by 3 dB).
            const double both[2] = {1.0, 1.0};
            swr_set_matrix(swr, both, 1);
        }
        return swr_init(swr) >= 0;
    }

    // The converter is rebuilt only when the rate, sample format or channel count changes. A
    // layout change with the same count keeps it.
    bool sameInput(const AVFrame* f) const {
        int rate = f->sample_rate > 0 ? f->sample_rate : fileRate;
        return swr && rate == inRate && f->format == inFormat &&
               f->ch_layout.nb_channels == inLayout.nb_channels;
    }

    void writeSilence(int64_t frames) {
        if (frames <= 0) return;
        // At most 4096 frames of zeros are allocated and written repeatedly, so 10000 frames go in
        // as 4096, 4096 and 1808.
        std::vector<uint8_t> zeros(size_t(std::min<int64_t>(frames, 4096)) * size_t(outBytesPerFrame), 0);
        while (frames > 0) {
            int n = int(std::min<int64_t>(frames, 4096));
            void* data = zeros.data();
            av_audio_fifo_write(fifo, &data, n);
            frames -= n;
        }
    }

    bool convert(const AVFrame* f) {
        if (pendingSilence > 0) {
            // Owed silence goes in ahead of the frame, rescaled to the client's rate: 1024 frames
            // at 44100 Hz become 1115 at 48000 Hz.
            writeSilence(av_rescale(pendingSilence, outRate, fileRate));
            pendingSilence = 0;
        }
        if (!sameInput(f) && !configureConverter(f)) {
            failure = audioFileError(Code::InvalidData, "The file's audio format cannot be converted.", path);
            return false;
        }
        // This is an upper bound on the output for this input plus whatever the resampler holds;
        // if it is not positive, nothing is written.
        int capacity = swr_get_out_samples(swr, f->nb_samples);
        if (capacity <= 0) return true;
        converted.resize(size_t(capacity) * size_t(outBytesPerFrame));
        uint8_t* out = converted.data();
        int n = swr_convert(swr, &out, capacity, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
        if (n < 0) {
            failure = audioFileError(Code::InvalidData, "The file's audio could not be converted.", path);
            return false;
        }
        void* data = out;
        if (n > 0) av_audio_fifo_write(fifo, &data, n);
        return true;
    }

    void flushConverter() {
        if (!swr) return;
        for (;;) {
            // The extra 64 frames leave room when the estimate is 0 but a tail remains. The loop
            // ends when a call yields nothing.
            int capacity = std::max(swr_get_out_samples(swr, 0), 0) + 64;
            converted.resize(size_t(capacity) * size_t(outBytesPerFrame));
            uint8_t* out = converted.data();
            int n = swr_convert(swr, &out, capacity, nullptr, 0);
            if (n <= 0) break;
            void* data = out;
            av_audio_fifo_write(fifo, &data, n);
        }
    }

    // Moves more audio into the FIFO; sets `ended` once everything is through.
    void pump() {
        // The frame decoded during open is converted first, so its audio is not lost.
        if (framePending) {
            framePending = false;
            convert(frame);
            av_frame_unref(frame);
            return;
        }
        int r = nextFrame();
        if (r > 0) {
            convert(frame);
            av_frame_unref(frame);
        } else if (r == 0) {
            // Silence owed for failed packets at the very end is written before the resampler's
            // tail.
            if (pendingSilence > 0) {
                writeSilence(av_rescale(pendingSilence, outRate, fileRate));
                pendingSilence = 0;
            }
            flushConverter();
            ended = true;
        }
    }
};

// A plain 16-bit PCM WAVE file, read with pread at the client's rate: stereo lands in
// the caller's buffer as it is on disk, mono is widened in place, float is converted
// as FFmpeg's converter does (x / 32768).
struct SongFile::WaveReader {
    int fd = -1;
    WaveFileHeader header;
    bool floatOut = false;
    int outChannels = 2;
    // Holds up to 4096 file frames of 16-bit samples per chunk, used only when converting to
    // float.
    std::vector<int16_t> staging;  // for float output only
    // Once this is set, every later read returns it.
    std::optional<fnd::Error> failure;

    ~WaveReader() {
        if (fd >= 0) ::close(fd);
    }

    // Reads `frames` file frames from frame `at` into `dst`; returns the frames read
    // (fewer when the file has become shorter), or -1 with errno on an error.
    int64_t readFrames(void* dst, int64_t at, int64_t frames) const {
        const size_t bpf = size_t(header.bytesPerFrame());
        auto* p = static_cast<char*>(dst);
        size_t done = 0;
        const size_t want = size_t(frames) * bpf;
        // pread takes an absolute offset on each call, so reads share no file position.
        const off_t offset = off_t(header.dataOffset + at * int64_t(bpf));
        while (done < want) {
            const ssize_t n = ::pread(fd, p + done, want - done, offset + off_t(done));
            if (n < 0) {
                // Interrupted reads are retried. A zero-byte read means end of file and returns
                // the whole frames read so far.
                if (errno == EINTR) continue;
                return -1;
            }
            if (n == 0) break;
            done += size_t(n);
        }
        // A trailing partial frame is dropped by the division.
        return int64_t(done / bpf);
    }
};

SongFile::~SongFile() = default;

int SongFile::decodeErrors() const { return decoder_ ? decoder_->decodeErrors : 0; }

fnd::Result<int64_t> SongFile::readWave(void* buffer, int64_t frames) {
    WaveReader& w = *wave_;
    if (w.failure) return *w.failure;
    // Reads are clipped to the frames left, so a read at the end returns 0.
    frames = std::min(frames, clientLengthFrames_ - position_);
    if (frames <= 0) return int64_t(0);
    const int inChannels = w.header.channels;
    int64_t got = 0;
    if (!w.floatOut) {
        auto* out = static_cast<int16_t*>(buffer);
        if (inChannels == w.outChannels) {
            got = w.readFrames(out, position_, frames);
        } else {
            // Mono to stereo: the mono frames go to the upper half of the span and are
            // widened from the front, each read before its place is written.
            int16_t* mono = out + frames;
            got = w.readFrames(mono, position_, frames);
            // Writing frame i touches indices 2i and 2i+1, both below frames+i+1, the first mono
            // sample not yet read. With 3 frames, the last write, to index 5, comes after index 5
            // has been read.
            for (int64_t i = 0; i < got; ++i) {
                const int16_t v = mono[i];
                out[2 * i] = v;
                out[2 * i + 1] = v;
            }
        }
    } else {
        auto* out = static_cast<float*>(buffer);
        // A chunk is as many frames as the staging buffer holds: 4096, as setClientFormat() sizes
        // it.
        const int64_t chunk = int64_t(w.staging.size()) / inChannels;
        while (got < frames) {
            const int64_t n = w.readFrames(w.staging.data(), position_ + got, std::min(chunk, frames - got));
            if (n <= 0) {
                // An error fails the whole call, even after earlier chunks succeeded.
                if (n < 0) got = -1;
                break;
            }
            const int16_t* in = w.staging.data();
            float* dst = out + got * w.outChannels;
            if (inChannels == w.outChannels) {
                for (int64_t i = 0; i < n * inChannels; ++i) dst[i] = float(in[i]) * (1.0f / 32768.0f);
            } else {
                // Mono is copied into both output channels. The 1/32768 scale maps -32768 to -1.0.
                for (int64_t i = 0; i < n; ++i) dst[2 * i] = dst[2 * i + 1] = float(in[i]) * (1.0f / 32768.0f);
            }
            got += n;
        }
    }
    if (got < 0) {
        // errno is captured before any further call can change it.
        const int err = errno;
        w.failure = audioFileError(Code::ReadFailed, std::string("The file could not be read: ") + std::strerror(err) + ".",
                                   path_);
        return *w.failure;
    }
    position_ += got;
    // A short read returns the frames it got and records the truncation, which the next call then
    // reports.
    if (got < frames) {
        // The file became shorter than it was when opened.
        w.failure = audioFileError(Code::Truncated,
                                   fnd::format("The file ends after %lld of its %lld frames.", (long long)position_,
                                               (long long)clientLengthFrames_),
                                   path_);
        if (got == 0) return *w.failure;
    }
    return got;
}

fnd::Result<std::unique_ptr<SongFile>> SongFile::open(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        // A missing file and a non-directory in the path both count as not found; other stat
        // errors count as not readable.
        if (err == ENOENT || err == ENOTDIR)
            return audioFileError(Code::NotFound, "The file does not exist.", path);
        return audioFileError(Code::NotReadable, std::string("The file cannot be read: ") + std::strerror(err) + ".",
                              path);
    }
    if (!S_ISREG(st.st_mode)) return audioFileError(Code::NotReadable, "The path is not a regular file.", path);
    // Zero-byte files are refused before any parser sees them.
    if (st.st_size == 0) return audioFileError(Code::Empty, "The file is empty.", path);

    // A plain WAVE file needs no decoder.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // If the file cannot be opened here, FFmpeg opens it instead and reports the error.
    if (fd >= 0) {
        auto reader = std::make_unique<WaveReader>();
        reader->fd = fd;
        uint8_t head[4096];
        ssize_t n;
        // The header parser sees at most the first 4096 bytes, together with the file's size.
        do n = ::pread(fd, head, sizeof head, 0);
        while (n < 0 && errno == EINTR);
        std::optional<WaveFileHeader> header;
        if (n > 0) header = WaveFileHeader::parse(head, size_t(n), uint64_t(st.st_size));
        // When no header parses, reader goes out of scope and closes the descriptor before the
        // decoder path opens the file again.
        if (header) {
            std::unique_ptr<SongFile> file(new SongFile());
            file->path_ = path;
            file->codecName_ = "pcm_s16le";
            StreamFormat& f = file->fileFormat_;
            f.formatID = StreamFormat::linearPCM;
            f.formatFlags = StreamFormat::flagIsPacked | StreamFormat::flagIsSignedInteger;
            f.sampleRate = header->sampleRate;
            f.channelsPerFrame = uint32_t(header->channels);
            f.bitsPerChannel = 16;
            f.framesPerPacket = 1;
            f.bytesPerFrame = uint32_t(header->bytesPerFrame());
            f.bytesPerPacket = f.bytesPerFrame;
            file->lengthFrames_ = header->frames;
            reader->header = *header;
            file->wave_ = std::move(reader);
            // The default client format is float at the file's own rate and channel count, which
            // keeps the direct reader.
            fnd::Status s = file->setClientFormat(StreamFormat::floatInterleaved(header->sampleRate, f.channelsPerFrame));
            if (!s) return s.error();
            return file;
        }
    }
    return openWithDecoder(path);
}

fnd::Result<std::unique_ptr<SongFile>> SongFile::openWithDecoder(const std::string& path) {
    prepareFFmpeg();
    std::unique_ptr<SongFile> file(new SongFile());
    file->path_ = path;
    file->decoder_ = std::make_unique<Decoder>();
    Decoder& d = *file->decoder_;
    d.path = path;

    int r = openContainer(path, false, &d.format);
    if (r < 0) {
        // Permission errors are reported as such; every other open failure counts as an
        // unsupported format.
        if (r == AVERROR(EACCES) || r == AVERROR(EPERM))
            return audioFileError(Code::NotReadable, "The file cannot be read: " + ffmpegErrorText(r) + ".", path);
        return audioFileError(Code::UnsupportedFormat, "The file is not an audio format that can be read.", path);
    }
    // The length scans reopen the file and rely on this same stream index.
    d.streamIndex = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (d.streamIndex < 0) return audioFileError(Code::NoAudioTrack, "The file has no audio track.", path);
    for (unsigned i = 0; i < d.format->nb_streams; ++i)
        if (int(i) != d.streamIndex) d.format->streams[i]->discard = AVDISCARD_ALL;
    AVStream* stream = d.format->streams[d.streamIndex];
    const AVCodecParameters* par = stream->codecpar;
    d.timeBase = stream->time_base;
    d.fileRate = par->sample_rate;
    // Later rescaling divides by fileRate, and the converter needs a channel count.
    if (d.fileRate <= 0 || par->ch_layout.nb_channels <= 0)
        return audioFileError(Code::InvalidData, "The file's audio has no sample rate or channels.", path);

    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec)
        return audioFileError(Code::UnsupportedFormat,
                              std::string("The file's audio codec (") + avcodec_get_name(par->codec_id) +
                                  ") cannot be decoded.",
                              path);
    d.codec = avcodec_alloc_context3(codec);
    d.packet = av_packet_alloc();
    d.frame = av_frame_alloc();
    if (!d.codec || !d.packet || !d.frame)
        return audioFileError(Code::InvalidData, "Out of memory while opening the file.", path);
    if (avcodec_parameters_to_context(d.codec, par) < 0)
        return audioFileError(Code::InvalidData, "The file's audio parameters are invalid.", path);
    d.codec->pkt_timebase = stream->time_base;
    if (avcodec_open2(d.codec, codec, nullptr) < 0)
        return audioFileError(Code::InvalidData, "The file's audio decoder could not be started.", path);

    file->codecName_ = avcodec_get_name(par->codec_id);
    file->fileFormat_ = describeFileFormat(par);

    // Decode the first frame now: a file that parses but yields no audio is refused here
    // rather than becoming a silent song.
    int first = d.nextFrame();
    // nextFrame() returns -1 only after setting failure.
    if (first < 0) return *d.failure;
    if (first == 0) return audioFileError(Code::NoAudio, "The file contains no audio.", path);
    // The frame stays in d.frame, and pump() converts it first.
    d.framePending = true;

    // The exact length, at the file's rate.
    const int rate = d.fileRate;
    int64_t length = -1;
    // This is the container's stated duration in samples, or -1 when it has none.
    int64_t declared = stream->duration != AV_NOPTS_VALUE ? samplesOf(stream->duration, d.timeBase, rate) : -1;
    const bool estimated = d.format->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE;
    const bool isMov = std::strstr(d.format->iformat->name, "mov") != nullptr;
    if (par->codec_id == AV_CODEC_ID_MP3 || estimated || declared <= 0) {
        // MP3's gapless trim lives in its packets, and an estimated duration is a guess.
        // Where packets carry their exact durations (MP3, raw AAC, PCM), count them;
        // otherwise count the decoded samples.
        const AVCodecDescriptor* desc = avcodec_descriptor_get(par->codec_id);
        const bool packetsAreExact = par->codec_id == AV_CODEC_ID_MP3 || par->codec_id == AV_CODEC_ID_AAC ||
                                     (desc && std::strncmp(desc->name, "pcm_", 4) == 0);
        // A scan that meets a packet without a duration gives -1, and the whole stream is then
        // decoded once more to count it.
        if (packetsAreExact) length = scanPackets(path, d.streamIndex, rate);
        if (length < 0) length = countDecodedSamples(path, d.streamIndex);
    } else if (par->codec_id == AV_CODEC_ID_OPUS) {
        // Opus's stated duration includes the initial padding, which decoding drops: 48312 with a
        // padding of 312 gives 48000.
        length = std::max<int64_t>(declared - par->initial_padding, 0);
    } else if (isMov) {
        // The edit list's duration is in the movie's time scale (often milliseconds),
        // which rounds the end. The media itself is exact: its total duration less the
        // priming that the edit list skips. Take that when it agrees with the edit to
        // within one tick of a 600 Hz time scale (a real trim of the end is larger).
        length = declared;
        int64_t priming = 0;
        // A negative first pts means the edit list starts the stream before zero; those samples
        // are the priming.
        if (d.firstPacketPts != AV_NOPTS_VALUE && d.firstPacketPts < 0)
            priming = samplesOf(-d.firstPacketPts, d.timeBase, rate);
        AVFormatContext* raw = nullptr;
        if (openContainer(path, true, &raw) >= 0) {
            if (d.streamIndex < int(raw->nb_streams)) {
                AVStream* rs = raw->streams[d.streamIndex];
                if (rs->duration != AV_NOPTS_VALUE) {
                    int64_t media = samplesOf(rs->duration, rs->time_base, rate) - priming;
                    // One 600 Hz tick in samples, rounded up, plus one: at 44100 Hz that is 74 + 1
                    // = 75 frames.
                    int64_t tick = (rate + 599) / 600 + 1;
                    // A stated length of 441000 against media of 440980 differs by 20, within 75,
                    // so the media count is taken.
                    if (media > 0 && std::abs(media - declared) <= tick) length = media;
                }
            }
            avformat_close_input(&raw);
        }
    } else {
        length = declared;
    }
    // -1 means the scan and the decoded count both failed; 0 means the stream yields nothing.
    if (length < 0) return audioFileError(Code::InvalidData, "The length of the file's audio is unknown.", path);
    if (length == 0) return audioFileError(Code::NoAudio, "The file contains no audio.", path);
    file->lengthFrames_ = length;

    // More than two file channels are mixed down to stereo by the resampler.
    StreamFormat client = StreamFormat::floatInterleaved(rate, std::min<uint32_t>(file->fileFormat_.channelsPerFrame, 2));
    fnd::Status s = file->setClientFormat(client);
    if (!s) return s.error();
    return file;
}

fnd::Status SongFile::setClientFormat(const StreamFormat& format) {
    // The format is fixed once a frame has been read or the FIFO holds converted audio.
    if (position_ > 0 || (decoder_ && decoder_->fifo && av_audio_fifo_size(decoder_->fifo) > 0))
        return audioFileError(Code::BadClientFormat, "The client format can only be set before reading.", path_);
    bool isFloat = format.isFloat();
    // Only interleaved, native little-endian float32 or signed int16, with 1 or 2 channels, at a
    // whole-number rate from 8000 to 384000 Hz is accepted, so 44100.5 Hz is refused.
    bool ok = format.formatID == StreamFormat::linearPCM && !format.isNonInterleaved() &&
              !(format.formatFlags & StreamFormat::flagIsBigEndian) && format.channelsPerFrame >= 1 &&
              format.channelsPerFrame <= 2 && format.sampleRate >= 8000 && format.sampleRate <= 384000 &&
              format.sampleRate == double(int(format.sampleRate)) &&
              ((isFloat && format.bitsPerChannel == 32) ||
               (!isFloat && (format.formatFlags & StreamFormat::flagIsSignedInteger) && format.bitsPerChannel == 16));
    if (!ok)
        return audioFileError(Code::BadClientFormat,
                              "Reads can produce interleaved 16-bit or float audio with one or two channels only.",
                              path_);
    if (wave_ && format.sampleRate != fileFormat_.sampleRate) {
        // Another rate needs FFmpeg's resampler: the file is opened again through it.
        auto decoded = openWithDecoder(path_);
        if (!decoded) return decoded.error();
        // Only the new decoder and its length are kept, and the temporary SongFile is then
        // destroyed. codecName_ and fileFormat_ still describe the WAVE file.
        decoder_ = std::move((*decoded)->decoder_);
        lengthFrames_ = (*decoded)->lengthFrames_;
        wave_.reset();
    }
    clientFormat_ = format;
    // The derived fields are recomputed, so a caller's values for them are ignored: stereo float
    // comes to 8 bytes per frame.
    clientFormat_.bytesPerFrame = format.channelsPerFrame * (format.bitsPerChannel / 8);
    clientFormat_.bytesPerPacket = clientFormat_.bytesPerFrame;
    clientFormat_.framesPerPacket = 1;
    if (wave_) {
        wave_->floatOut = isFloat;
        wave_->outChannels = int(format.channelsPerFrame);
        // Staging is sized only for float output: 4096 frames of the file's channels.
        wave_->staging.assign(isFloat ? size_t(4096) * size_t(wave_->header.channels) : 0, 0);
        clientLengthFrames_ = lengthFrames_;
        return {};
    }
    Decoder& d = *decoder_;
    d.outRate = int(format.sampleRate);
    d.outChannels = int(format.channelsPerFrame);
    d.outFormat = isFloat ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_S16;
    d.outBytesPerFrame = int(clientFormat_.bytesPerFrame);
    // The old converter is dropped; the next frame builds one for the new output.
    swr_free(&d.swr);
    if (d.fifo) av_audio_fifo_free(d.fifo);
    // The FIFO starts with room for 8192 frames and grows as writes need.
    d.fifo = av_audio_fifo_alloc(d.outFormat, d.outChannels, 8192);
    if (!d.fifo) return audioFileError(Code::BadClientFormat, "Out of memory.", path_);
    // The length is rounded down: 100000 frames at 44100 Hz, read at 48000 Hz, give 108843.
    clientLengthFrames_ = av_rescale_rnd(lengthFrames_, d.outRate, d.fileRate, AV_ROUND_DOWN);
    return {};
}

fnd::Result<int64_t> SongFile::read(void* buffer, int64_t frames) {
    // A zero-frame read needs no buffer and returns 0.
    if (frames < 0 || (frames > 0 && !buffer))
        return audioFileError(Code::InvalidArgument, "A read needs a buffer and a frame count.", path_);
    if (wave_) return readWave(buffer, frames);
    Decoder& d = *decoder_;
    auto* out = static_cast<uint8_t*>(buffer);
    const int64_t bpf = d.outBytesPerFrame;
    int64_t delivered = 0;
    // Each pass drains the FIFO, pads the end, or pumps one more frame. A failure stops the loop.
    while (delivered < frames && position_ < clientLengthFrames_ && !d.failure) {
        int available = av_audio_fifo_size(d.fifo);
        if (available > 0) {
            // The 2^30 cap keeps the count within the FIFO's int parameter.
            int take = int(std::min<int64_t>({available, frames - delivered, clientLengthFrames_ - position_,
                                               int64_t(1) << 30}));
            void* dst = out + delivered * bpf;
            av_audio_fifo_read(d.fifo, &dst, take);
            delivered += take;
            position_ += take;
            continue;
        }
        if (d.ended) {
            int64_t missing = clientLengthFrames_ - position_;
            // The shortfall allowed is the larger of 64 frames and the largest decoded frame at
            // the client's rate. With 1152-sample frames at 44100 Hz read at 48000 Hz, that is
            // 1254.
            const int64_t tolerance =
                std::max(kEndTolerance, av_rescale(d.largestFrame, d.outRate, std::max(d.fileRate, 1)));
            if (missing > tolerance) {
                d.failure = audioFileError(Code::Truncated,
                                           fnd::format("The file ends after %lld of its %lld frames.",
                                                       (long long)position_, (long long)clientLengthFrames_),
                                           path_);
                break;
            }
            // A shortfall within the tolerance is filled with zeros, so the song reaches its
            // stated length.
            int64_t n = std::min(missing, frames - delivered);
            std::memset(out + delivered * bpf, 0, size_t(n * bpf));
            delivered += n;
            position_ += n;
            continue;
        }
        d.pump();
    }
    // Frames delivered before a failure are returned first; the next call, which then delivers
    // nothing, reports the failure.
    if (delivered > 0) return delivered;
    if (d.failure) return *d.failure;
    return int64_t(0);
}

}  // namespace audio
