/*
 * Runs real exports against files that the audio fixtures and ffmpeg create in a temporary
 * directory, then inspects the results with ffprobe, audio::SongFile and Asset. Most tests build a
 * session with makeSession and run it with exportAndWait, which records what the completion saw in
 * a Finished. They then call strayFiles to show that no output or temporary file was left behind.
 * The failure hook is process-wide static state, so the test that sets it clears it again through
 * HookGuard. The cancel tests poll progress() and status() from the test thread while the work
 * runs on the background queue.
 */
#include "platform/media/ExportSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "platform/audio/SongFile.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace media {
namespace {

namespace fx = audio::testing;
using namespace std::chrono_literals;

// What one finished export reported.
struct Finished {
    // Starts as Unknown, so the default Finished returned after a timed-out wait never matches
    // Completed, Failed or Cancelled.
    ExportStatus status = ExportStatus::Unknown;
    // Defaults to true, so a Finished that no completion filled in fails every
    // EXPECT_FALSE(f.onMainThread).
    bool onMainThread = true;
    bool sameSession = false;
    std::optional<fnd::Error> error;
};

// Runs `session` to its end (a bounded wait) and answers what its completion saw.
Finished exportAndWait(const std::shared_ptr<ExportSession>& session) {
    // The promise is shared with the completion because the completion can outlive this frame when
    // the wait times out. A second set_value would throw std::future_error, so a completion that
    // ran twice would surface here.
    auto done = std::make_shared<std::promise<Finished>>();
    auto future = done->get_future();
    // A weak pointer keeps the completion from owning the session it is handed to. The caller
    // still holds `session`, so lock() succeeds when the completion compares the two.
    std::weak_ptr<ExportSession> expected = session;
    session->exportAsynchronously([done, expected](std::shared_ptr<ExportSession> s) {
        Finished f;
        f.status = s->status();
        f.onMainThread = dispatch::isMainThread();
        f.sameSession = s == expected.lock();
        f.error = s->error();
        done->set_value(f);
    });
    // This is a bounded wait whose budget comes from lktest::allowingForLoad(120). On a timeout
    // the test fails and gets the default Finished, whose fields then fail the caller's own checks
    // too.
    if (future.wait_for(lktest::allowingForLoad(120)) != std::future_status::ready) {
        ADD_FAILURE() << "the export never completed";
        return {};
    }
    return future.get();
}

std::shared_ptr<ExportSession> makeSession(const std::string& source, Preset preset, FileType type,
                                           const std::string& out) {
    auto session = ExportSession::make(Asset::make(fnd::URL::fileURL(source, false)), preset);
    session->setOutputFileType(type);
    session->setOutputURL(fnd::URL::fileURL(out, false));
    return session;
}

// Files in `dir` other than `keep`: an export leaves no temporary file behind.
std::vector<std::string> strayFiles(const fx::TempDir& dir, std::initializer_list<std::string> keep) {
    std::vector<std::string> stray;
    // Only direct entries of the directory are listed, which is where the temporary file beside
    // the output would sit.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        std::string name = e.path().filename().string();
        // Any name not in `keep` counts as stray, whether it is an output that should not exist or
        // a leftover hidden temporary file.
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) stray.push_back(name);
    }
    return stray;
}

struct FormatCase {
    const char* name;
    const char* extension;
    const char* args;
    int rate;
    int channels;
    bool video;
    // This is only checked for the two video cases. For audio-only sources the passthrough output
    // is compared with the source's own codec instead.
    const char* cafCodec;  // what the passthrough CAF holds
};

class ExportFormats : public ::testing::TestWithParam<FormatCase> {};

// Every format the song reader takes comes out of both presets with exactly its frames,
// in the file type asked for, the completion running off the main thread.
TEST_P(ExportFormats, PassthroughToCafAndM4aKeepTheSong) {
    const FormatCase& c = GetParam();
    fx::TempDir dir;
    // Two seconds plus 111 frames, for example 44100 * 2 + 111 = 88311. That count is odd, so it
    // cannot be a whole number of packets of any even size, and dropped padding or a truncated
    // last packet shows up in the length check.
    const int64_t frames = int64_t(c.rate) * 2 + 111;
    auto source = fx::render(fx::songSignal, c.rate, c.channels, frames);
    std::string path = dir.file(std::string("song.") + c.extension);
    ASSERT_TRUE(fx::encode(source, c.rate, c.channels, c.args, path, c.video)) << c.name;

    struct Output {
        Preset preset;
        FileType type;
        const char* file;
        const char* codec;
    };
    // Every source goes through both pairings into separate names in the same directory, and both
    // outputs stay until the end for the stray check.
    for (const Output& o : {Output{Preset::Passthrough, FileType::CoreAudio, "out.caf", c.cafCodec},
                            Output{Preset::AppleM4A, FileType::AppleM4A, "out.m4a", "aac"}}) {
        SCOPED_TRACE(o.file);
        std::string out = dir.file(o.file);
        auto session = makeSession(path, o.preset, o.type, out);
        // Before exportAsynchronously is called, a fresh session reports Unknown.
        EXPECT_EQ(session->status(), ExportStatus::Unknown);
        Finished f = exportAndWait(session);
        ASSERT_EQ(f.status, ExportStatus::Completed) << (f.error ? f.error->description() : "");
        EXPECT_FALSE(f.onMainThread);
        EXPECT_TRUE(f.sameSession);
        EXPECT_FALSE(f.error);
        // On completion, progress has reached exactly 1, not just close to it.
        EXPECT_FLOAT_EQ(session->progress(), 1.0f);

        auto formatName = [](const std::string& file) {
            return fx::output("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " +
                              fx::shellQuoted(file));
        };
        if (o.type == FileType::AppleM4A) {
            // ffprobe reports the MPEG-4 family as a list starting with "mov", so three letters
            // are enough to identify the container whatever the output's extension is.
            EXPECT_EQ(formatName(out).substr(0, 3), "mov");
            EXPECT_EQ(fx::probe(out, "codec_name"), o.codec);
        } else if (c.video) {
            // The audio of a video goes into a CAF file of its own.
            EXPECT_EQ(formatName(out).substr(0, 3), "caf");
            EXPECT_EQ(fx::probe(out, "codec_name"), o.codec);
        } else {
            // An audio-only file passes through unchanged: beside its source, the same file.
            EXPECT_EQ(formatName(out), formatName(path));
            EXPECT_EQ(fx::probe(out, "codec_name"), fx::probe(path, "codec_name"));
            // The output sits in the same directory as its source, so passthrough makes it a
            // second name of the same file rather than a copy.
            EXPECT_TRUE(std::filesystem::equivalent(out, path));
        }
        if (o.type == FileType::AppleM4A) {
            EXPECT_EQ(fx::probe(out, "profile"), "LC");
        }
        auto back = audio::SongFile::open(out);
        ASSERT_TRUE(back.ok()) << back.error().description();
        EXPECT_EQ((*back)->lengthFrames(), frames) << c.name;
        EXPECT_EQ((*back)->fileFormat().sampleRate, c.rate);
        EXPECT_EQ((*back)->fileFormat().channelsPerFrame, uint32_t(c.channels));
        // The audio is the song's, in time.
        ASSERT_TRUE((*back)->setClientFormat(audio::StreamFormat::floatInterleaved(c.rate, 2)).ok());
        // Two floats per frame, matching the stereo client format.
        std::vector<float> decoded(size_t(frames) * 2);
        auto r = (*back)->read(decoded.data(), frames);
        ASSERT_TRUE(r.ok());
        // The read must return the full frame count: a short read would mean lost frames, and a
        // longer file would already have failed the length check.
        ASSERT_EQ(*r, frames);
        auto reference = fx::render(fx::songSignal, c.rate, 2, frames);
        if (c.channels == 1)
            for (int64_t i = 0; i < frames; ++i) reference[size_t(2 * i + 1)] = reference[size_t(2 * i)];
        // High correlation shows the content is the song. A best lag of zero shows that no encoder
        // delay was left in or removed twice.
        EXPECT_GT(fx::correlation(reference.data(), decoded.data(), 2, 0, frames), 0.95);
        EXPECT_EQ(fx::bestLag(reference.data(), decoded.data(), 2, 0, frames, 32), 0);
    }
    // Only the source and the two outputs may remain, which proves the hidden temporary files were
    // removed or linked away.
    EXPECT_TRUE(strayFiles(dir, {std::string("song.") + c.extension, "out.caf", "out.m4a"}).empty());
}

// Each case's name becomes the test name's suffix, and its args are ffmpeg codec options that
// fx::encode uses. The sources cover PCM, lossless, lossy, float and video-container inputs.
INSTANTIATE_TEST_SUITE_P(
    AllFormats, ExportFormats,
    ::testing::Values(FormatCase{"wave16", "wav", "-c:a pcm_s16le", 44100, 2, false, "pcm_s16le"},
                      FormatCase{"wave24_mono", "wav", "-c:a pcm_s24le", 48000, 1, false, "pcm_s24le"},
                      FormatCase{"flac", "flac", "-c:a flac -sample_fmt s16", 48000, 2, false, "pcm_s16le"},
                      FormatCase{"flac24", "flac", "-c:a flac -sample_fmt s32", 44100, 2, false, "pcm_s24le"},
                      FormatCase{"mp3", "mp3", "-c:a libmp3lame -b:a 192k", 44100, 2, false, "pcm_s16le"},
                      FormatCase{"m4a_aac", "m4a", "-c:a aac -b:a 160k", 44100, 2, false, "pcm_s16le"},
                      FormatCase{"alac", "m4a", "-c:a alac -sample_fmt s16p", 44100, 2, false, "pcm_s16le"},
                      FormatCase{"vorbis", "ogg", "-c:a libvorbis -q:a 6", 48000, 2, false, "pcm_s16le"},
                      FormatCase{"opus", "opus", "-c:a libopus -b:a 160k", 48000, 2, false, "pcm_s16le"},
                      FormatCase{"aiff", "aiff", "-c:a pcm_s16be", 44100, 2, false, "pcm_s16be"},
                      FormatCase{"caf_float", "caf", "-c:a pcm_f32le", 48000, 2, false, "pcm_f32le"},
                      FormatCase{"mp4_audio", "mp4", "-c:a aac -b:a 160k", 44100, 2, false, "pcm_s16le"},
                      FormatCase{"mov_pcm", "mov", "-c:a pcm_s16le", 44100, 2, false, "pcm_s16le"},
                      FormatCase{"mp4_video", "mp4", "-c:a aac -b:a 160k", 48000, 2, true, "pcm_s16le"},
                      FormatCase{"mov_video_mono", "mov", "-c:a aac -b:a 128k", 44100, 1, true, "pcm_s16le"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

// Restores the hook when a test ends.
struct HookGuard {
    // Clearing the hook in a destructor resets it even when an ASSERT ends the test early, so the
    // next test never inherits it.
    ~HookGuard() { ExportSession::setFailureHookForTesting(nullptr); }
};

// Renders a 440 Hz stereo sine at 44100 Hz for `seconds`, encoded with `args`. A failed ffmpeg run
// is only recorded, so the path is still returned and the later checks report what is missing.
std::string makeTone(const fx::TempDir& dir, const std::string& name, double seconds,
                     const std::string& args) {
    std::string out = dir.file(name);
    EXPECT_EQ(fx::run("ffmpeg -nostdin -y -f lavfi -i sine=f=440:sample_rate=44100:d=" +
                      std::to_string(seconds) + " -ac 2 " + args + " " + fx::shellQuoted(out)),
              0);
    return out;
}

TEST(ExportSession, AnExistingOutputFileFailsTheExportAndIsLeftAlone) {
    fx::TempDir dir;
    std::string song = makeTone(dir, "song.mp3", 1, "-c:a libmp3lame");
    std::string out = dir.file("AVAssetExport.caf");
    // Seven known bytes whose survival proves the existing file was neither replaced nor
    // truncated.
    fx::writeBytes(out, "keep me", 7);
    // Both presets must refuse an existing output in the same way.
    for (auto [preset, type] : {std::pair{Preset::Passthrough, FileType::CoreAudio},
                                std::pair{Preset::AppleM4A, FileType::AppleM4A}}) {
        Finished f = exportAndWait(makeSession(song, preset, type, out));
        EXPECT_EQ(f.status, ExportStatus::Failed);
        ASSERT_TRUE(f.error);
        EXPECT_EQ(f.error->domain(), kExportErrorDomain);
        EXPECT_EQ(f.error->code(), int64_t(ExportErrorCode::FileAlreadyExists));
        EXPECT_FALSE(f.onMainThread);
    }
    // The content is unchanged after both attempts.
    EXPECT_EQ(fx::output("cat " + fx::shellQuoted(out)), "keep me");
    EXPECT_TRUE(strayFiles(dir, {"song.mp3", "AVAssetExport.caf"}).empty());
}

// Cancelling mid-way: the status is Cancelled at once, the completion follows with no
// error, and neither the output nor a temporary file remains.
TEST(ExportSession, CancelStopsTheWorkAndRemovesThePartialFile) {
    fx::TempDir dir;
    // Ten minutes of audio, so the export is long enough to be caught mid-way.
    std::string song = makeTone(dir, "long.flac", 600, "-c:a flac");
    // A video's audio is decoded for passthrough (an audio-only file is only linked).
    std::string video = dir.file("long.mp4");
    // A one-frame-per-second 16x16 picture keeps the video cheap. The AAC audio has to be decoded
    // to PCM for the CAF, which is the slow part.
    ASSERT_EQ(
        fx::run(
            "ffmpeg -nostdin -y -f lavfi -i testsrc=size=16x16:rate=1:duration=600 -f lavfi -i "
            "sine=f=440:sample_rate=44100:d=600 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " +
            fx::shellQuoted(video)),
        0);
    for (auto [preset, type, name] : {std::tuple{Preset::Passthrough, FileType::CoreAudio, "out.caf"},
                                      std::tuple{Preset::AppleM4A, FileType::AppleM4A, "out.m4a"}}) {
        SCOPED_TRACE(name);
        // Passthrough uses the video, because an audio-only file would only be linked and finish
        // at once.
        auto session =
            makeSession(preset == Preset::Passthrough ? video : song, preset, type, dir.file(name));
        auto done = std::make_shared<std::promise<ExportStatus>>();
        auto future = done->get_future();
        session->exportAsynchronously(
            [done](std::shared_ptr<ExportSession> s) { done->set_value(s->status()); });
        // Wait (bounded) until the work has written something.
        auto deadline = std::chrono::steady_clock::now() + 60s;
        // Spins until the work reports progress, fails, or the 60 second deadline passes. Yielding
        // gives the background queue the CPU.
        while (session->progress() <= 0.0f && session->status() != ExportStatus::Failed &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        // The export must still be running, otherwise this case would not test cancelling mid-way.
        ASSERT_EQ(session->status(), ExportStatus::Exporting);
        // Below half, so cancelExport lands well before the work could finish on its own.
        ASSERT_LT(session->progress(), 0.5f);
        session->cancelExport();
        // Cancelled is visible as soon as cancelExport returns, before the completion has run.
        EXPECT_EQ(session->status(), ExportStatus::Cancelled);
        ASSERT_EQ(future.wait_for(lktest::allowingForLoad(60)), std::future_status::ready);
        EXPECT_EQ(future.get(), ExportStatus::Cancelled);
        EXPECT_EQ(session->status(), ExportStatus::Cancelled);
        EXPECT_FALSE(session->error());
        // Progress stays well short of the end, which shows the work stopped between packets
        // instead of running to completion.
        EXPECT_LT(session->progress(), 0.9f) << "the work stopped early";
        // Neither the output nor its temporary file is left once the completion has run.
        EXPECT_TRUE(strayFiles(dir, {"long.flac", "long.mp4"}).empty());
        // A second cancel after the completion leaves the status as it was.
        session->cancelExport();  // again: nothing changes
        EXPECT_EQ(session->status(), ExportStatus::Cancelled);
    }
}

TEST(ExportSession, CancelBeforeTheWorkStartsStillCompletesOnce) {
    fx::TempDir dir;
    std::string song = makeTone(dir, "song.wav", 1, "-c:a pcm_s16le");
    auto session = makeSession(song, Preset::Passthrough, FileType::CoreAudio, dir.file("out.caf"));
    // Cancelling before export starts sets the status at once. The export that follows must still
    // call its completion, exactly once and off the main thread.
    session->cancelExport();
    EXPECT_EQ(session->status(), ExportStatus::Cancelled);
    Finished f = exportAndWait(session);
    EXPECT_EQ(f.status, ExportStatus::Cancelled);
    EXPECT_FALSE(f.onMainThread);
    // A cancelled export writes nothing.
    EXPECT_TRUE(strayFiles(dir, {"song.wav"}).empty());
    // One export per session.
    EXPECT_THROW(session->exportAsynchronously(nullptr), fnd::Exception);
}

// Sources that are not songs fail both presets with an error, and leave nothing behind.
TEST(ExportSession, SourcesThatAreNotSongsFail) {
    fx::TempDir dir;
    std::string text;
    // About 200 lines of text behind an audio extension.
    for (int i = 0; i < 200; ++i) text += "Words, only words, in a file that calls itself a song.\n";
    fx::writeBytes(dir.file("words.mp3"), text.data(), text.size());
    // A zero-byte file.
    fx::writeBytes(dir.file("empty.m4a"), "", 0);
    std::string cutIndex = makeTone(dir, "cut.m4a", 1, "-c:a aac");
    // Cut to half its size.
    std::filesystem::resize_file(cutIndex, std::filesystem::file_size(cutIndex) / 2);
    std::string cutFlac = makeTone(dir, "cut.flac", 4, "-c:a flac");
    std::filesystem::resize_file(cutFlac,
                                 std::filesystem::file_size(cutFlac) / 2);  // ends before its stated length
    ASSERT_EQ(fx::run("ffmpeg -nostdin -y -f lavfi -i testsrc=size=64x48:rate=25:duration=1 -c:v libx264 "
                      "-preset ultrafast -pix_fmt yuv420p " +
                      fx::shellQuoted(dir.file("picture.mp4"))),
              0);
    // A directory with an audio file's name.
    std::filesystem::create_directory(dir.file("folder.mp3"));
    // Lists that name another song beside them: a song file never pulls in other files.
    makeTone(dir, "other.mp3", 1, "-c:a libmp3lame");
    // Both lists name other.mp3 beside them. The song reader must not follow either reference, so
    // both sources fail rather than export other.mp3.
    const std::string playlist =
        "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:1.0,\nother.mp3\n#EXT-X-ENDLIST\n";
    fx::writeBytes(dir.file("playlist.mp3"), playlist.data(), playlist.size());
    const std::string concat = "ffconcat version 1.0\nfile other.mp3\n";
    fx::writeBytes(dir.file("list.mp3"), concat.data(), concat.size());
    // missing.mp3 is never created, so this covers a path with nothing behind it.
    const std::vector<std::string> sources = {dir.file("words.mp3"),
                                              dir.file("empty.m4a"),
                                              cutIndex,
                                              cutFlac,
                                              dir.file("picture.mp4"),
                                              dir.file("folder.mp3"),
                                              dir.file("missing.mp3"),
                                              dir.file("playlist.mp3"),
                                              dir.file("list.mp3")};
    for (const std::string& source : sources) {
        for (auto [preset, type] : {std::pair{Preset::Passthrough, FileType::CoreAudio},
                                    std::pair{Preset::AppleM4A, FileType::AppleM4A}}) {
            SCOPED_TRACE(source + (preset == Preset::Passthrough ? " passthrough" : " m4a"));
            std::string out = dir.file("out");
            Finished f = exportAndWait(makeSession(source, preset, type, out));
            // Passthrough links the cut FLAC as it is, so it completes.
            if (source == cutFlac && preset == Preset::Passthrough) {
                // Passed through as it is: the player plays what the file holds.
                EXPECT_EQ(f.status, ExportStatus::Completed);
                std::filesystem::remove(out);
                continue;
            }
            EXPECT_EQ(f.status, ExportStatus::Failed);
            ASSERT_TRUE(f.error);
            EXPECT_EQ(f.error->domain(), kExportErrorDomain);
            // Either code is accepted, since where reading stops depends on how the file is
            // damaged.
            EXPECT_TRUE(f.error->code() == int64_t(ExportErrorCode::SourceUnreadable) ||
                        f.error->code() == int64_t(ExportErrorCode::DecodeFailed))
                << f.error->description();
            // Every failure must carry readable text, not only a domain and a code.
            EXPECT_FALSE(f.error->localizedDescription().empty());
            EXPECT_FALSE(f.onMainThread);
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
    // Only the sources that were made remain; missing.mp3 and every output are absent.
    EXPECT_EQ(strayFiles(dir, {"words.mp3", "empty.m4a", "cut.m4a", "cut.flac", "picture.mp4", "folder.mp3",
                               "other.mp3", "playlist.mp3", "list.mp3"})
                  .size(),
              0u);
}

// A movie passes into an MPEG-4 container with its picture and sound copied, whatever
// container it came in: nothing is decoded, the tracks and their length stay. A silent
// movie and a song pass too; a file with neither picture nor sound fails.
TEST(ExportSession, PassthroughToMpeg4CopiesPictureAndSound) {
    fx::TempDir dir;
    // One-second lavfi sources, which is why the duration is checked against 1.0 with a tolerance
    // of 0.1.
    const std::string picture = "-f lavfi -i testsrc=size=64x48:rate=25:d=1 ";
    const std::string sound = "-f lavfi -i sine=f=440:d=1 ";
    const std::string pictureCodec = "-c:v libx264 -preset ultrafast -pix_fmt yuv420p ";
    const std::string soundCodec = "-c:a aac ";
    struct Case {
        const char* name;
        std::string inputs;  // inputs, then codecs
        size_t video, audio;
    };
    // Matroska and QuickTime movies are rewrapped. The silent movie has no audio track, and the
    // song has no video track.
    const Case cases[] = {
        {"movie.mkv", picture + sound + pictureCodec + soundCodec, 1, 1},
        {"movie.mov", picture + sound + pictureCodec + soundCodec, 1, 1},
        {"silent.mkv", picture + pictureCodec, 1, 0},
        {"song.m4a", sound + soundCodec, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = dir.file(c.name);
        ASSERT_EQ(fx::run("ffmpeg -nostdin -hide_banner -loglevel error -y " + c.inputs + fx::shellQuoted(source)), 0);
        const std::string out = dir.file(std::string(c.name) + ".mp4");
        Finished f = exportAndWait(makeSession(source, Preset::Passthrough, FileType::MPEG4, out));
        ASSERT_EQ(f.status, ExportStatus::Completed) << (f.error ? f.error->description() : "");
        std::ifstream in(out, std::ios::binary);
        // Zero-filled, so a file shorter than eight bytes compares unequal instead of reading
        // garbage.
        char head[8] = {};
        in.read(head, 8);
        // An MPEG-4 file opens with a box whose size takes bytes 0 to 3 and whose type, "ftyp",
        // takes bytes 4 to 7.
        EXPECT_EQ(std::string(head + 4, 4), "ftyp");
        auto copy = Asset::make(fnd::URL::fileURL(out, false));
        ASSERT_TRUE(copy->isReadable());
        // The output has the same numbers of picture and sound tracks as its source.
        EXPECT_EQ(copy->tracks(MediaType::Video).size(), c.video);
        EXPECT_EQ(copy->tracks(MediaType::Audio).size(), c.audio);
        EXPECT_NEAR(copy->duration().seconds(), 1.0, 0.1);
    }
    const std::string text = dir.file("notes.mkv");
    // Text with a movie extension has neither picture nor sound, so it must fail.
    std::ofstream(text) << "not a movie\n";
    Finished f = exportAndWait(makeSession(text, Preset::Passthrough, FileType::MPEG4, dir.file("notes.mp4")));
    EXPECT_EQ(f.status, ExportStatus::Failed);
    EXPECT_FALSE(std::filesystem::exists(dir.file("notes.mp4")));
}

TEST(ExportSession, OutputSettingsThePresetCannotWriteFail) {
    fx::TempDir dir;
    std::string song = makeTone(dir, "song.wav", 0.5, "-c:a pcm_s16le");
    struct Case {
        Preset preset;
        std::optional<FileType> type;
        std::optional<fnd::URL> url;
        ExportErrorCode code;
    };
    const fnd::URL out = fnd::URL::fileURL(dir.file("out.caf"), false);
    // The cases are file types the preset cannot write, a missing file type, a missing URL, and a
    // URL that is not a file URL.
    for (const Case& c :
         {Case{Preset::Passthrough, FileType::AppleM4A, out, ExportErrorCode::UnsupportedFileType},
          Case{Preset::AppleM4A, FileType::CoreAudio, out, ExportErrorCode::UnsupportedFileType},
          Case{Preset::AppleM4A, FileType::MPEG4, out, ExportErrorCode::UnsupportedFileType},
          Case{Preset::Passthrough, std::nullopt, out, ExportErrorCode::UnsupportedFileType},
          Case{Preset::Passthrough, FileType::CoreAudio, std::nullopt, ExportErrorCode::NoOutputURL},
          Case{Preset::Passthrough, FileType::CoreAudio, fnd::URL::parse("https://example.invalid/out.caf"),
               ExportErrorCode::NoOutputURL}}) {
        auto session = ExportSession::make(Asset::make(song), c.preset);
        // An unset optional leaves the setting missing, which is the error under test.
        if (c.type) session->setOutputFileType(*c.type);
        if (c.url) session->setOutputURL(*c.url);
        Finished f = exportAndWait(session);
        EXPECT_EQ(f.status, ExportStatus::Failed);
        ASSERT_TRUE(f.error);
        EXPECT_EQ(f.error->code(), int64_t(c.code));
    }
    // None of these failures creates out.caf or a temporary file.
    EXPECT_TRUE(strayFiles(dir, {"song.wav"}).empty());
    // The order of this vector is part of the expectation.
    EXPECT_EQ(ExportSession::supportedFileTypes(Preset::Passthrough),
              (std::vector<FileType>{FileType::CoreAudio, FileType::MPEG4}));
    EXPECT_EQ(ExportSession::supportedFileTypes(Preset::AppleM4A), std::vector<FileType>{FileType::AppleM4A});
}

// The hook makes one preset fail with the error it gives, before any output; the other
// preset is untouched. This is how a failed passthrough and its M4A retry are tested.
TEST(ExportSession, TheFailureHookFailsTheChosenPreset) {
    // Declared first, so the guard clears the hook after everything else in the test is destroyed.
    HookGuard guard;
    fx::TempDir dir;
    std::string song = makeTone(dir, "song.mp3", 1, "-c:a libmp3lame");
    // The hook runs on the export's background thread and appends here, so access goes through
    // askedMutex.
    std::vector<Preset> asked;
    std::mutex askedMutex;
    ExportSession::setFailureHookForTesting([&](Preset p) -> std::optional<fnd::Error> {
        std::lock_guard lock(askedMutex);
        asked.push_back(p);
        // The refusal has its own domain and code, and the export must report them unchanged.
        if (p == Preset::Passthrough) return fnd::Error("test.domain", 42, "passthrough refused");
        return std::nullopt;
    });
    std::string out = dir.file("AVAssetExport.caf");
    Finished first = exportAndWait(makeSession(song, Preset::Passthrough, FileType::CoreAudio, out));
    EXPECT_EQ(first.status, ExportStatus::Failed);
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->domain(), "test.domain");
    EXPECT_EQ(first.error->code(), 42);
    // The hook fires before the output is touched, so the failed passthrough leaves the name free
    // for the retry.
    EXPECT_FALSE(std::filesystem::exists(out));
    // The retry: M4A data into the same file name.
    Finished retry = exportAndWait(makeSession(song, Preset::AppleM4A, FileType::AppleM4A, out));
    // The hook returned nothing for AppleM4A, so that export runs normally into the same name.
    EXPECT_EQ(retry.status, ExportStatus::Completed);
    EXPECT_EQ(fx::probe(out, "codec_name"), "aac");
    // The hook is asked exactly once per export, in the order the exports ran.
    EXPECT_EQ(asked, (std::vector<Preset>{Preset::Passthrough, Preset::AppleM4A}));
}

// Settings are fixed once the export has started.
TEST(ExportSession, SettingsAreFixedOnceStarted) {
    fx::TempDir dir;
    std::string song = makeTone(dir, "song.wav", 0.5, "-c:a pcm_s16le");
    auto session = makeSession(song, Preset::Passthrough, FileType::CoreAudio, dir.file("a.caf"));
    auto done = std::make_shared<std::promise<void>>();
    // The completion ignores its argument and only signals that the export has ended.
    session->exportAsynchronously([done](std::shared_ptr<ExportSession>) { done->set_value(); });
    // Changes made after exportAsynchronously has returned must be ignored.
    session->setOutputURL(fnd::URL::fileURL(dir.file("b.caf"), false));
    session->setOutputFileType(FileType::AppleM4A);
    ASSERT_EQ(done->get_future().wait_for(lktest::allowingForLoad(60)), std::future_status::ready);
    EXPECT_EQ(session->status(), ExportStatus::Completed);
    // The getters still report the settings the export started with.
    EXPECT_EQ(session->outputURL()->path(), dir.file("a.caf"));
    EXPECT_EQ(session->outputFileType(), FileType::CoreAudio);
    EXPECT_TRUE(std::filesystem::exists(dir.file("a.caf")));
    // b.caf never appears, so the change really was ignored and not merely hidden from the
    // getters.
    EXPECT_FALSE(std::filesystem::exists(dir.file("b.caf")));
}

// Names with spaces, percent signs and non-ASCII letters are plain paths to FFmpeg.
TEST(ExportSession, PathsWithAnyCharacters) {
    fx::TempDir dir;
    // A directory name containing a space and a non-ASCII letter.
    std::filesystem::create_directory(dir.file("Caches Ä"));
    // The file name mixes spaces, '#', a literal "%20", parentheses and UTF-8 bytes, all of which
    // must pass through as a plain path.
    std::string song = makeTone(dir, "S\xC3\xBC\xC3\x9F #1 %20 (live).ogg", 1, "-c:a libvorbis");
    auto asset = Asset::make(fnd::URL::fileURL(song, false));
    // The asset opened from this path has to count as exportable before the export is tried.
    ASSERT_TRUE(asset->isExportable());
    std::string out = dir.file("Caches Ä/AVAssetExport.caf");
    // The output lies in another directory, so the audio-only passthrough makes a copy here, not a
    // second name.
    Finished f = exportAndWait(makeSession(song, Preset::Passthrough, FileType::CoreAudio, out));
    EXPECT_EQ(f.status, ExportStatus::Completed) << (f.error ? f.error->description() : "");
    auto back = audio::SongFile::open(out);
    ASSERT_TRUE(back.ok());
    // One second at 44100 Hz must read back as exactly 44100 frames through the copied Vorbis
    // file.
    EXPECT_EQ((*back)->lengthFrames(), 44100);
}

}  // namespace
}  // namespace media
