/*
 * Exports an asset to a file on a worker queue in one of four ways, chosen by preset and file
 * type. An audio-only song is linked or copied as it is; any other passthrough song has its PCM
 * packets copied into CAF, or is decoded to 16- or 24-bit PCM when the muxer refuses them. The
 * MPEG-4 type copies audio and video packets into a movie, and the other preset decodes and
 * encodes to M4A. exportAsynchronously marks the session started and hands run() to a global
 * queue. run() checks the test hook, URL, type, asset and destination, writes into a hidden
 * temporary file beside the destination, and then, holding mutex_, moves it into place without
 * replacing anything. Writers poll Control's cancel function between steps, and cancelExport
 * shares mutex_ with the placing step.
 */
#include "platform/media/ExportSession.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include "platform/audio/AudioFileError.h"
#include "platform/audio/AudioFileWriter.h"
#include "platform/audio/SongFile.h"
#include "platform/audio/detail/FFmpegInput.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace media {

namespace {

using Code = ExportErrorCode;

// Frames decoded and written per step; the cancel flag is checked between steps.
constexpr int64_t kBlockFrames = 4096;
// AAC sample rates, ascending; the M4A preset uses the first at or above the source's,
// at most 48 kHz.
constexpr int kAacRates[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};

// Both statics are built on first use. The mutex guards only the hook; run() copies the hook under
// it and calls the copy unlocked.
std::mutex& hookMutex() {
    static std::mutex m;
    return m;
}
// Empty until setFailureHookForTesting sets it. run() calls it with the preset, and any error it
// returns makes the export fail before any file is touched.
std::function<std::optional<fnd::Error>(Preset)>& failureHook() {
    static std::function<std::optional<fnd::Error>(Preset)> hook;
    return hook;
}

// The code becomes the error's code in the export domain. An underlying error is moved into a
// shared nested error, and nullptr means there is none.
fnd::Error exportError(Code code, const std::string& description, std::optional<fnd::Error> underlying = {}) {
    return fnd::Error(kExportErrorDomain, int64_t(code), description,
                      underlying ? std::make_shared<const fnd::Error>(std::move(*underlying)) : nullptr);
}

// Gives text such as "The file cannot be opened for writing: <FFmpeg's text>." under WriteFailed.
fnd::Error writeError(const std::string& what, int avError) {
    return exportError(Code::WriteFailed, what + ": " + audio::ffmpegErrorText(avError) + ".");
}

// Opens the path again to fsync it, because the muxer's own handle is already closed. A false
// return leaves errno for the caller's AVERROR(errno).
bool fsyncPath(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// What one step of work answers besides an error.
enum class Outcome { Done, Cancelled, Refused };

// cancelled is polled before each chunk, packet or block. progress takes 0..1; cloneFile tests it
// for null, and run() passes &progress_.
struct Control {
    std::function<bool()> cancelled;
    std::atomic<float>* progress;
};

// An audio-only file passes through unchanged: its own container keeps what a CAF copy
// would lose (the encoder's delay and padding that make the length exact), and nothing
// is decoded, so a song of hours is ready at once. Beside the source (the import
// directory) the output is a second name of the same file; elsewhere a copy.
fnd::Result<Outcome> cloneFile(const std::string& source, const std::string& out, const Control& ctl) {
    namespace fs = std::filesystem;
    // link() refuses a name that exists, and run() has already made the temporary file with
    // mkstemp, so it is unlinked first. If link still fails, the byte copy below makes the file
    // again.
    if (fs::path(source).parent_path() == fs::path(out).parent_path()) {
        ::unlink(out.c_str());
        if (::link(source.c_str(), out.c_str()) == 0) return Outcome::Done;
    }
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return exportError(Code::SourceUnreadable,
                           std::string("The song cannot be read: ") + std::strerror(errno) + ".");
    // O_TRUNC starts the copy from an empty file whatever the name held.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        ::close(in);
        return exportError(Code::WriteFailed,
                           std::string("The output file cannot be created: ") + std::strerror(err) + ".");
    }
    // st starts zeroed, so a size that fstat cannot give leaves total at 0 and no progress is
    // stored.
    struct stat st {};
    ::fstat(in, &st);
    const uint64_t total = st.st_size > 0 ? uint64_t(st.st_size) : 0;
    uint64_t done = 0;
    bool kernelCopy = true;
    std::vector<char> buffer;
    std::optional<fnd::Error> failure;
    Outcome outcome = Outcome::Done;
    // Each pass moves one chunk, and cancel is checked before it.
    for (;;) {
        if (ctl.cancelled()) {
            outcome = Outcome::Cancelled;
            break;
        }
        ssize_t n = -1;
        if (kernelCopy) {
            // With null offsets the kernel copies up to 8 MiB (8 << 20 bytes) and advances both
            // file offsets. It answers 0 at the end of the input.
            n = ::copy_file_range(in, nullptr, fd, nullptr, 8 << 20, 0);
            // These errnos mean the kernel cannot copy between these two files. The rest goes
            // through read/write, which picks up at the offsets the earlier kernel copies left.
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                kernelCopy = false;
                continue;
            }
        } else {
            // The 1 MiB buffer is allocated only once the fallback is first used.
            if (buffer.empty()) buffer.resize(1 << 20);
            n = ::read(in, buffer.data(), buffer.size());
            // write may take fewer bytes than asked, so this loops until all n bytes are out,
            // retrying on EINTR. A failed write sets n to -1, so the outer loop reports it with
            // write's errno.
            for (ssize_t off = 0; n > 0 && off < n;) {
                ssize_t w = ::write(fd, buffer.data() + off, size_t(n - off));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    n = -1;
                    break;
                }
                off += w;
            }
        }
        // An interrupted copy_file_range or read is simply retried.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failure = exportError(Code::WriteFailed,
                                  std::string("The song could not be copied: ") + std::strerror(errno) + ".");
            break;
        }
        if (n == 0) break;
        done += uint64_t(n);
        // For example, 3 MiB done of 12 MiB stores 0.25. The min keeps a file that grew during the
        // copy at 1.
        if (ctl.progress && total > 0)
            ctl.progress->store(std::min(1.0f, float(double(done) / double(total))));
    }
    // fsync runs only after a whole copy, so the data is on disk before run() renames it into
    // place. A cancelled or failed copy skips it, and run() unlinks the file.
    if (!failure && outcome == Outcome::Done && ::fsync(fd) != 0)
        failure = exportError(Code::WriteFailed,
                              std::string("The copy could not be written: ") + std::strerror(errno) + ".");
    ::close(fd);
    ::close(in);
    if (failure) return *failure;
    return outcome;
}

// A CAF file of linear PCM written through FFmpeg's muxer.
class CafWriter {
  public:
    // Works after a partial open(). finish() closes pb through avio_closep, which nulls it, so
    // after finish only the context is freed here.
    ~CafWriter() {
        av_packet_free(&packet_);
        if (format_) {
            if (format_->pb) avio_closep(&format_->pb);
            avformat_free_context(format_);
        }
    }

    // `codec` is the input stream's parameters (a copy of the packets follows), or null
    // for PCM of `bits` (16 or 24) at `rate` and `channels` written with writePcm().
    std::optional<fnd::Error> open(const std::string& path, const AVCodecParameters* codec,
                                   AVRational timeBase, int rate, int channels, int bits, bool* refused) {
        // When r is not negative but no context came back, ENOMEM stands in as the error code.
        int r = avformat_alloc_output_context2(&format_, nullptr, "caf", path.c_str());
        if (r < 0 || !format_)
            return writeError("The CAF container cannot be prepared", r < 0 ? r : AVERROR(ENOMEM));
        stream_ = avformat_new_stream(format_, nullptr);
        packet_ = av_packet_alloc();
        if (!stream_ || !packet_) return writeError("The CAF track cannot be prepared", AVERROR(ENOMEM));
        // codec_tag is cleared so the CAF muxer picks its own tag for the codec id. The input's
        // time base is a starting point that avformat_write_header may change.
        if (codec) {
            if ((r = avcodec_parameters_copy(stream_->codecpar, codec)) < 0)
                return writeError("The CAF track cannot be described", r);
            stream_->codecpar->codec_tag = 0;
            stream_->time_base = timeBase;
        } else {
            // Example: 24-bit stereo at 44100 gives block_align 2*24/8 = 6 bytes per frame and
            // bit_rate 44100*2*24 = 2116800. A time base of 1/rate makes timestamps count frames.
            AVCodecParameters* par = stream_->codecpar;
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->codec_id = bits == 24 ? AV_CODEC_ID_PCM_S24LE : AV_CODEC_ID_PCM_S16LE;
            par->sample_rate = rate;
            av_channel_layout_default(&par->ch_layout, channels);
            par->bits_per_coded_sample = bits;
            par->block_align = channels * bits / 8;
            par->bit_rate = int64_t(rate) * channels * bits;
            stream_->time_base = AVRational{1, rate};
            bytesPerFrame_ = par->block_align;
        }
        // The "file:" prefix makes avio open the name as a local file even when it contains a
        // colon.
        if ((r = avio_open(&format_->pb, ("file:" + path).c_str(), AVIO_FLAG_WRITE)) < 0)
            return writeError("The file cannot be opened for writing", r);
        // Only a header failure sets *refused, meaning the muxer will not take this stream;
        // remuxPcm then falls back to decoding. avio records write errors in pb->error, so that is
        // checked as well.
        if ((r = avformat_write_header(format_, nullptr)) < 0 || (r = ioError()) < 0) {
            if (refused) *refused = true;
            return writeError("The CAF container does not take this audio", r);
        }
        return std::nullopt;
    }

    AVStream* stream() const { return stream_; }

    // pos is set to -1 because the input's byte position means nothing in the output. A single
    // stream needs no interleaving, so av_write_frame is used.
    std::optional<fnd::Error> writePacket(AVPacket* pkt) {
        pkt->stream_index = stream_->index;
        pkt->pos = -1;
        int r = av_write_frame(format_, pkt);
        if (r >= 0) r = ioError();
        if (r < 0) return writeError("The audio could not be written", r);
        return std::nullopt;
    }

    // Interleaved PCM bytes of `frames` frames.
    std::optional<fnd::Error> writePcm(const uint8_t* bytes, int64_t frames) {
        // Example: 4096 frames of 6 bytes is 24576 bytes.
        int size = int(frames * bytesPerFrame_);
        int r = av_new_packet(packet_, size);
        if (r < 0) return writeError("The audio could not be written", r);
        std::memcpy(packet_->data, bytes, size_t(size));
        // Timestamps count frames, so the third block of 4096 starts at 8192.
        packet_->pts = packet_->dts = written_;
        packet_->duration = frames;
        written_ += frames;
        auto e = writePacket(packet_);
        // Unref drops the buffer, so the next av_new_packet allocates a fresh one.
        av_packet_unref(packet_);
        return e;
    }

    // Order matters: the trailer completes the container, the close flushes avio's buffer into the
    // file, and only then does fsync reach all the bytes.
    std::optional<fnd::Error> finish(const std::string& path) {
        int r = av_write_trailer(format_);
        if (r >= 0) r = ioError();
        if (r < 0) return writeError("The file could not be finished", r);
        if ((r = avio_closep(&format_->pb)) < 0) return writeError("The file could not be closed", r);
        if (!fsyncPath(path)) return writeError("The file could not be flushed to disk", AVERROR(errno));
        return std::nullopt;
    }

  private:
    // 0 when there is no pb yet.
    int ioError() const { return format_ && format_->pb ? format_->pb->error : 0; }
    AVFormatContext* format_ = nullptr;
    AVStream* stream_ = nullptr;
    AVPacket* packet_ = nullptr;
    int bytesPerFrame_ = 0;
    int64_t written_ = 0;
};

// Every PCM codec descriptor's name starts with "pcm_". An id without a descriptor counts as not
// PCM.
bool isPcm(AVCodecID id) {
    const AVCodecDescriptor* d = avcodec_descriptor_get(id);
    return d && std::strncmp(d->name, "pcm_", 4) == 0;
}

// Copies the PCM packets of the source's audio stream into a CAF file unchanged.
fnd::Result<Outcome> remuxPcm(const std::string& source, const std::string& out, const Control& ctl) {
    auto opened = audio::detail::InputFile::open(source);
    if (!opened) return exportError(Code::SourceUnreadable, "The song cannot be read.", opened.error());
    AVFormatContext* in = (*opened)->format();
    const int index = (*opened)->audioStream();
    if (index < 0) return exportError(Code::SourceUnreadable, "The song has no audio track.");
    AVStream* st = in->streams[index];
    // Refused, not an error: run() then decodes the song to PCM instead.
    if (!isPcm(st->codecpar->codec_id)) return Outcome::Refused;
    // Discarding the other streams makes the demuxer drop their packets early.
    for (unsigned i = 0; i < in->nb_streams; ++i)
        if (int(i) != index) in->streams[i]->discard = AVDISCARD_ALL;

    CafWriter caf;
    bool refused = false;
    // rate, channels and bits are unused when codec parameters are given.
    if (auto e = caf.open(out, st->codecpar, st->time_base, 0, 0, 0, &refused)) {
        if (refused) return Outcome::Refused;
        return *e;
    }
    // avio_size may be unknown (negative) or 0, and the clamp to 1 keeps the division defined.
    // Progress is the packet's byte position over the size, held at 0.99 until run() places the
    // file.
    const int64_t size = std::max<int64_t>(avio_size(in->pb), 1);
    AVPacket* pkt = av_packet_alloc();
    if (!pkt) return writeError("Out of memory", AVERROR(ENOMEM));
    std::optional<fnd::Error> failure;
    for (;;) {
        // The packet is freed here, caf's destructor closes the output, and run() removes the
        // partial file.
        if (ctl.cancelled()) {
            av_packet_free(&pkt);
            return Outcome::Cancelled;
        }
        int r = av_read_frame(in, pkt);
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            failure = exportError(Code::DecodeFailed,
                                  "The song could not be read: " + audio::ffmpegErrorText(r) + ".");
            break;
        }
        if (pkt->stream_index == index) {
            if (pkt->pos >= 0) ctl.progress->store(std::min(0.99f, float(double(pkt->pos) / double(size))));
            // Rescales into the time base the muxer settled on when it wrote the header.
            av_packet_rescale_ts(pkt, st->time_base, caf.stream()->time_base);
            failure = caf.writePacket(pkt);
        }
        av_packet_unref(pkt);
        if (failure) break;
    }
    av_packet_free(&pkt);
    if (failure) return *failure;
    if (auto e = caf.finish(out)) return *e;
    return Outcome::Done;
}

// Copies the packets of every audio and video stream of the source into an MPEG-4 movie.
fnd::Result<Outcome> remuxToMp4(const std::string& source, const std::string& out, const Control& ctl) {
    AVFormatContext* in = nullptr;
    int r = avformat_open_input(&in, ("file:" + source).c_str(), nullptr, nullptr);
    if (r < 0) return exportError(Code::SourceUnreadable, "The movie cannot be read: " + audio::ffmpegErrorText(r) + ".");
    // Holds a reference to `in`, so each return below closes the input, the output's pb and
    // context, and the packet. It is declared only after avformat_open_input succeeded, since that
    // call leaves nothing to free when it fails.
    struct Inputs {
        AVFormatContext*& in;
        AVFormatContext* out = nullptr;
        AVPacket* pkt = nullptr;
        ~Inputs() {
            av_packet_free(&pkt);
            if (out) {
                if (out->pb) avio_closep(&out->pb);
                avformat_free_context(out);
            }
            avformat_close_input(&in);
        }
    } ctx{in};
    // Reads ahead so each stream's codec parameters are filled in before they are copied.
    if ((r = avformat_find_stream_info(in, nullptr)) < 0)
        return exportError(Code::SourceUnreadable, "The movie cannot be read: " + audio::ffmpegErrorText(r) + ".");
    if ((r = avformat_alloc_output_context2(&ctx.out, nullptr, "mp4", out.c_str())) < 0 || !ctx.out)
        return writeError("The MPEG-4 container cannot be prepared", r < 0 ? r : AVERROR(ENOMEM));
    // Input stream -> output stream (-1: left out).
    std::vector<int> map(in->nb_streams, -1);
    // kept numbers the output streams. For example, inputs audio, subtitle, video give map {0, -1,
    // 1}.
    int kept = 0;
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVCodecParameters* par = in->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_AUDIO && par->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        // A still picture carried as a video stream is left out.
        if (in->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
        AVStream* st = avformat_new_stream(ctx.out, nullptr);
        if (!st) return writeError("The MPEG-4 track cannot be prepared", AVERROR(ENOMEM));
        if ((r = avcodec_parameters_copy(st->codecpar, par)) < 0)
            return writeError("The MPEG-4 track cannot be described", r);
        // Cleared so the MP4 muxer chooses a tag for the codec id, instead of carrying over a tag
        // from the source container.
        st->codecpar->codec_tag = 0;
        st->time_base = in->streams[i]->time_base;
        map[i] = kept++;
    }
    if (kept == 0) return exportError(Code::SourceUnreadable, "The movie has neither sound nor picture.");
    if ((r = avio_open(&ctx.out->pb, ("file:" + out).c_str(), AVIO_FLAG_WRITE)) < 0)
        return writeError("The file cannot be opened for writing", r);
    if ((r = avformat_write_header(ctx.out, nullptr)) < 0)
        return writeError("The MPEG-4 container does not take this movie's tracks", r);
    ctx.pkt = av_packet_alloc();
    if (!ctx.pkt) return writeError("Out of memory", AVERROR(ENOMEM));
    const int64_t size = std::max<int64_t>(avio_size(in->pb), 1);
    for (;;) {
        if (ctl.cancelled()) return Outcome::Cancelled;
        r = av_read_frame(in, ctx.pkt);
        if (r == AVERROR_EOF) break;
        if (r < 0) return exportError(Code::DecodeFailed, "The movie could not be read: " + audio::ffmpegErrorText(r) + ".");
        const int index = ctx.pkt->stream_index;
        // Packets of a stream outside map, or left out of it, are only unreferenced.
        if (index >= 0 && index < int(map.size()) && map[index] >= 0) {
            if (ctx.pkt->pos >= 0) ctl.progress->store(std::min(0.99f, float(double(ctx.pkt->pos) / double(size))));
            AVStream* to = ctx.out->streams[map[index]];
            av_packet_rescale_ts(ctx.pkt, in->streams[index]->time_base, to->time_base);
            ctx.pkt->stream_index = map[index];
            ctx.pkt->pos = -1;
            // Interleaving is needed because several streams are written. The call takes the
            // packet's data and leaves the packet blank, so the unref below matters only for
            // left-out packets.
            r = av_interleaved_write_frame(ctx.out, ctx.pkt);
            if (r < 0) return writeError("The movie could not be written", r);
        }
        av_packet_unref(ctx.pkt);
    }
    // Same order as CafWriter::finish: trailer, close, then fsync.
    if ((r = av_write_trailer(ctx.out)) < 0) return writeError("The file could not be finished", r);
    if ((r = avio_closep(&ctx.out->pb)) < 0) return writeError("The file could not be closed", r);
    if (!fsyncPath(out)) return writeError("The file could not be flushed to disk", AVERROR(errno));
    return Outcome::Done;
}

// A readable, unprotected asset with sound or picture (a movie may be silent).
bool isMovie(const Asset& asset) {
    // Movies are checked for either kind of track, while the other file types use isExportable()
    // in run().
    return asset.isReadable() && !asset.hasProtectedContent() &&
           (!asset.tracks(MediaType::Video).empty() || !asset.tracks(MediaType::Audio).empty());
}

// Opens the source for decoding; the error is the export's.
fnd::Result<std::unique_ptr<audio::SongFile>> openSong(const std::string& source) {
    // A failure to open is reported as a decode failure, with SongFile's error nested in it.
    auto song = audio::SongFile::open(source);
    if (!song) return exportError(Code::DecodeFailed, "The song's audio cannot be decoded.", song.error());
    return std::move(*song);
}

fnd::Error decodeError(const fnd::Error& e) {
    return exportError(Code::DecodeFailed, "The song's audio stopped decoding.", e);
}

// Decodes the source and writes it as linear PCM into a CAF file.
fnd::Result<Outcome> transcodeToPcm(const std::string& source, const std::string& out, const Control& ctl) {
    auto opened = openSong(source);
    if (!opened) return opened.error();
    audio::SongFile& song = **opened;
    const audio::StreamFormat& file = song.fileFormat();
    // Only lossless sources deeper than 16 bits keep 24 bits. A 24-bit FLAC gives 24, 32-bit
    // linear PCM gives 24, and AAC or any other lossy source gives 16.
    const bool lossless = file.formatID == audio::StreamFormat::linearPCM ||
                          file.formatID == audio::fourCC("flac") || file.formatID == audio::fourCC("alac");
    const int bits = lossless && file.bitsPerChannel > 16 ? 24 : 16;
    const int channels = int(song.clientFormat().channelsPerFrame);
    const int rate = int(song.clientFormat().sampleRate);  // float at the file's own rate

    CafWriter caf;
    if (auto e = caf.open(out, nullptr, AVRational{1, rate}, rate, channels, bits, nullptr)) return *e;
    // Both buffers are sized for one full block: 4096 × channels floats, and bits/8 bytes for each
    // sample.
    std::vector<float> samples(size_t(kBlockFrames) * size_t(channels));
    std::vector<uint8_t> bytes(samples.size() * size_t(bits / 8));
    // Clamped to 1 so an unknown or zero length still gives a defined ratio.
    const double total = double(std::max<int64_t>(song.clientLengthFrames(), 1));
    for (;;) {
        if (ctl.cancelled()) return Outcome::Cancelled;
        auto r = song.read(samples.data(), kBlockFrames);
        if (!r) return decodeError(r.error());
        const int64_t frames = *r;
        // A read of 0 frames is the end of the song.
        if (frames == 0) break;
        const size_t n = size_t(frames) * size_t(channels);
        uint8_t* p = bytes.data();
        if (bits == 16) {
            for (size_t i = 0; i < n; ++i) {
                // 0.5 becomes 16384, -1.0 becomes -32768, and 1.0 becomes 32768, which clamps to
                // 32767. The low byte is written first, to match PCM_S16LE.
                long v = std::lrint(double(samples[i]) * 32768.0);
                auto s = int16_t(std::clamp(v, -32768L, 32767L));
                *p++ = uint8_t(s & 0xff);
                *p++ = uint8_t((s >> 8) & 0xff);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                // The scale is 2^23, so 1.0 clamps to 8388607. The three low bytes of the
                // two's-complement value go out low first, so -1 is written as ff ff ff (S24LE).
                long v = std::lrint(double(samples[i]) * 8388608.0);
                v = std::clamp(v, -8388608L, 8388607L);
                *p++ = uint8_t(v & 0xff);
                *p++ = uint8_t((v >> 8) & 0xff);
                *p++ = uint8_t((v >> 16) & 0xff);
            }
        }
        if (auto e = caf.writePcm(bytes.data(), frames)) return *e;
        ctl.progress->store(std::min(0.99f, float(double(song.position()) / total)));
    }
    if (auto e = caf.finish(out)) return *e;
    return Outcome::Done;
}

// Decodes the source and encodes it as AAC-LC in an MPEG-4 audio file.
fnd::Result<Outcome> transcodeToM4a(const std::string& source, const std::string& out, const Control& ctl) {
    auto opened = openSong(source);
    if (!opened) return opened.error();
    audio::SongFile& song = **opened;
    // Example: 44100 stays 44100, 7000 becomes 8000, and 96000 finds no rate at or above it, so it
    // keeps 48000.
    const int fileRate = int(song.fileFormat().sampleRate);
    int rate = 48000;
    for (int r : kAacRates)
        if (r >= fileRate) {
            rate = r;
            break;
        }
    const int channels = int(song.clientFormat().channelsPerFrame);
    // Asks the song for 16-bit interleaved samples at the AAC rate. A refusal is reported as a
    // decode error.
    fnd::Status s = song.setClientFormat(audio::StreamFormat::int16Interleaved(rate, uint32_t(channels)));
    if (!s) return decodeError(s.error());
    auto created = audio::AudioFileWriter::create(out, audio::AudioFileType::M4a, rate, channels);
    if (!created) return exportError(Code::WriteFailed, "The M4A file cannot be created.", created.error());
    audio::AudioFileWriter& writer = **created;
    std::vector<int16_t> samples(size_t(kBlockFrames) * size_t(channels));
    const double total = double(std::max<int64_t>(song.clientLengthFrames(), 1));
    for (;;) {
        // Each exit before close() calls writer.cancel(), and run() then unlinks the temporary
        // name.
        if (ctl.cancelled()) {
            writer.cancel();
            return Outcome::Cancelled;
        }
        auto r = song.read(samples.data(), kBlockFrames);
        if (!r) {
            writer.cancel();
            return decodeError(r.error());
        }
        if (*r == 0) break;
        fnd::Status w = writer.write(samples.data(), *r);
        if (!w) {
            writer.cancel();
            return exportError(Code::WriteFailed, "The audio could not be written.", w.error());
        }
        ctl.progress->store(std::min(0.99f, float(double(song.position()) / total)));
    }
    fnd::Status c = writer.close();
    if (!c) return exportError(Code::WriteFailed, "The M4A file could not be finished.", c.error());
    return Outcome::Done;
}

// Moves `from` to `to` unless something is at `to` already.
int placeWithoutReplacing(const std::string& from, const std::string& to) {
    // Returns 0 or an errno, and EEXIST means something is already at `to`. RENAME_NOREPLACE
    // checks and moves in one step, so a file that appeared after run()'s lstat is not replaced.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS) return err;
    // A file system without the flag: a hard link fails the same way when `to` exists.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

ExportSession::ExportSession(std::shared_ptr<Asset> asset, Preset preset)
    : asset_(std::move(asset)), preset_(preset) {}

ExportSession::~ExportSession() = default;

// Sessions are created only through make, so they are owned by a shared_ptr, which
// exportAsynchronously's shared_from_this needs.
std::shared_ptr<ExportSession> ExportSession::make(std::shared_ptr<Asset> asset, Preset preset) {
    return std::shared_ptr<ExportSession>(new ExportSession(std::move(asset), preset));
}

// Passthrough writes CAF or MPEG-4, and every other preset writes only M4A.
std::vector<FileType> ExportSession::supportedFileTypes(Preset preset) {
    return preset == Preset::Passthrough ? std::vector<FileType>{FileType::CoreAudio, FileType::MPEG4}
                                         : std::vector<FileType>{FileType::AppleM4A};
}

// Ignored once the export has started, since run() reads the type and URL once, under the same
// lock.
void ExportSession::setOutputFileType(FileType type) {
    std::lock_guard lock(mutex_);
    if (!started_) fileType_ = type;
}

std::optional<FileType> ExportSession::outputFileType() const {
    std::lock_guard lock(mutex_);
    return fileType_;
}

void ExportSession::setOutputURL(const fnd::URL& url) {
    std::lock_guard lock(mutex_);
    if (!started_) outputURL_ = url;
}

std::optional<fnd::URL> ExportSession::outputURL() const {
    std::lock_guard lock(mutex_);
    return outputURL_;
}

std::optional<fnd::Error> ExportSession::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

// Takes effect for exports whose run() reads the hook after this call.
void ExportSession::setFailureHookForTesting(std::function<std::optional<fnd::Error>(Preset)> hook) {
    std::lock_guard lock(hookMutex());
    failureHook() = std::move(hook);
}

// A second call throws. The status moves from Unknown to Waiting only if it is still Unknown, so a
// cancel made earlier stays Cancelled. `self` keeps the session alive until run() returns.
void ExportSession::exportAsynchronously(Completion completion) {
    {
        std::lock_guard lock(mutex_);
        if (started_)
            throw fnd::Exception(fnd::kInternalInconsistencyException,
                                 "An export session can export only once.");
        started_ = true;
    }
    ExportStatus unknown = ExportStatus::Unknown;
    status_.compare_exchange_strong(unknown, ExportStatus::Waiting);
    auto self = shared_from_this();
    dispatch::Queue::global(dispatch::Priority::Default)
        .async([self, completion = std::move(completion)]() mutable { self->run(std::move(completion)); });
}

// Does nothing once a final status is reached. Otherwise it sets the flag that run() checks before
// placing the file, and it shows Cancelled at once.
void ExportSession::cancelExport() {
    std::lock_guard lock(mutex_);
    ExportStatus s = status_.load();
    if (s == ExportStatus::Completed || s == ExportStatus::Failed || s == ExportStatus::Cancelled) return;
    cancelRequested_ = true;
    status_ = ExportStatus::Cancelled;
}

// A requested cancel wins over any failure or completion, and the error is then dropped. An error
// is kept only with Failed.
void ExportSession::finish(ExportStatus status, std::optional<fnd::Error> error) {
    std::lock_guard lock(mutex_);
    if (cancelRequested_) {
        status_ = ExportStatus::Cancelled;
        return;
    }
    if (status == ExportStatus::Failed) error_ = std::move(error);
    status_ = status;
}

// Waiting becomes Exporting only if no cancel came first.
void ExportSession::run(Completion completion) {
    ExportStatus waiting = ExportStatus::Waiting;
    status_.compare_exchange_strong(waiting, ExportStatus::Exporting);

    std::string temp;
    // Clearing the name makes later calls harmless, including the last one after the try block.
    // After a successful placement temp is cleared, so the placed file is never unlinked.
    auto removeTemp = [&] {
        if (!temp.empty()) ::unlink(temp.c_str());
        temp.clear();
    };
    try {
        std::optional<fnd::Error> failure;
        Outcome outcome = Outcome::Done;
        std::string dest;
        {
            std::function<std::optional<fnd::Error>(Preset)> hook;
            {
                std::lock_guard lock(hookMutex());
                hook = failureHook();
            }
            // A forced error with an empty domain is replaced by the ForcedForTesting error, and
            // any other forced error is used as it is.
            if (hook) {
                if (auto forced = hook(preset_)) {
                    failure =
                        forced->domain().empty()
                            ? exportError(Code::ForcedForTesting, "The export was made to fail for a test.")
                            : *forced;
                }
            }
        }
        std::optional<FileType> type;
        std::optional<fnd::URL> url;
        {
            std::lock_guard lock(mutex_);
            type = fileType_;
            url = outputURL_;
        }
        if (cancelled()) outcome = Outcome::Cancelled;
        if (!failure && outcome != Outcome::Cancelled) {
            const auto supported = supportedFileTypes(preset_);
            // The first failing check decides the error: URL, then file type, then the asset.
            // MPEG-4 needs isMovie(), and the other types need isExportable().
            if (!url || !url->isFileURL() || url->path().empty())
                failure = exportError(Code::NoOutputURL, "The export has no output file URL.");
            else if (!type || std::find(supported.begin(), supported.end(), *type) == supported.end())
                failure = exportError(Code::UnsupportedFileType, "The preset cannot write this file type.");
            else if (!asset_ || !(*type == FileType::MPEG4 ? isMovie(*asset_) : asset_->isExportable()))
                failure = exportError(Code::SourceUnreadable,
                                      asset_ && asset_->hasProtectedContent()
                                          ? "The song is protected."
                                          : "The song has no audio that can be read.",
                                      asset_ ? asset_->loadError() : std::nullopt);
            else
                dest = url->path();
        }
        struct stat st {};
        // lstat also counts a dangling symbolic link as something present. The check is repeated
        // when the file is placed, because something may appear at the destination meanwhile.
        if (!failure && outcome != Outcome::Cancelled && ::lstat(dest.c_str(), &st) == 0)
            failure = exportError(Code::FileAlreadyExists, "A file exists at the output location already.");

        if (!failure && outcome != Outcome::Cancelled) {
            // The hidden temporary file beside the destination.
            std::filesystem::path d(dest);
            // The temporary file lives in the destination's directory, so the final rename stays
            // on one file system. For example, /music/a.caf gives /music/.a.caf.export-XXXXXX, and
            // mkstemp replaces the X's in the writable copy.
            std::filesystem::path dir = d.has_parent_path() ? d.parent_path() : std::filesystem::path(".");
            std::string pattern = (dir / ("." + d.filename().string() + ".export-XXXXXX")).string();
            std::vector<char> name(pattern.begin(), pattern.end());
            name.push_back('\0');
            int fd = ::mkstemp(name.data());
            if (fd < 0) {
                failure = exportError(Code::WriteFailed, std::string("The output file cannot be created: ") +
                                                             std::strerror(errno) + ".");
            } else {
                ::close(fd);
                temp = name.data();
            }
        }
        if (!failure && outcome != Outcome::Cancelled) {
            Control ctl{[this] { return cancelled(); }, &progress_};
            const std::string source = asset_->path();
            fnd::Result<Outcome> r = Outcome::Refused;
            const std::vector<AssetTrack> tracks = asset_->tracks();
            // Audio-only means exactly one track, and that track is audio.
            const bool audioOnly = tracks.size() == 1 && tracks.front().mediaType() == MediaType::Audio;
            // MPEG-4 always remuxes. Otherwise passthrough clones an audio-only song, or copies
            // its PCM into CAF and decodes when that is refused. Every other preset encodes M4A.
            if (preset_ == Preset::Passthrough && type == FileType::MPEG4) {
                r = remuxToMp4(source, temp, ctl);
            } else if (preset_ == Preset::Passthrough && audioOnly) {
                r = cloneFile(source, temp, ctl);
            } else if (preset_ == Preset::Passthrough) {
                r = remuxPcm(source, temp, ctl);
                if (r && *r == Outcome::Refused) {
                    // The CAF muxer may have left a header behind.
                    ::truncate(temp.c_str(), 0);
                    r = transcodeToPcm(source, temp, ctl);
                }
            } else {
                r = transcodeToM4a(source, temp, ctl);
            }
            if (!r)
                failure = r.error();
            else
                outcome = *r;
        }

        // Under mutex_ a cancel requested now still wins. A successful move clears temp, sets
        // progress to 1 and marks the export Completed.
        if (!failure && outcome == Outcome::Done) {
            // Placing the file and the cancel flag are decided together: once
            // cancelExport() has returned, no file appears.
            std::lock_guard lock(mutex_);
            if (cancelRequested_) {
                status_ = ExportStatus::Cancelled;
            } else if (int err = placeWithoutReplacing(temp, dest)) {
                error_ = err == EEXIST
                             ? exportError(Code::FileAlreadyExists,
                                           "A file exists at the output location already.")
                             : exportError(Code::WriteFailed, std::string("The file could not be moved "
                                                                          "into place: ") +
                                                                  std::strerror(err) + ".");
                status_ = ExportStatus::Failed;
            } else {
                temp.clear();
                progress_ = 1.0f;
                status_ = ExportStatus::Completed;
            }
        } else if (failure) {
            removeTemp();
            finish(ExportStatus::Failed, failure);
        } else {
            removeTemp();
            finish(ExportStatus::Cancelled, std::nullopt);
        }
    } catch (const std::exception& e) {
        removeTemp();
        finish(ExportStatus::Failed,
               exportError(Code::Unknown, std::string("The export stopped: ") + e.what()));
    }
    removeTemp();
    // Only failures are logged, with the stored error's description.
    if (status_.load() == ExportStatus::Failed) {
        if (auto e = error()) fnd::log(fnd::LogLevel::Info, "ExportSession: " + e->description());
    }
    // Called for every outcome, including a std::exception caught above, with the session passed
    // back.
    if (completion) completion(shared_from_this());
}

}  // namespace media
