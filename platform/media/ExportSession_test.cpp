#include "platform/media/ExportSession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "platform/audio/SongFile.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dispatch/Thread.h"

namespace media {
namespace {

namespace fx = audio::testing;
using namespace std::chrono_literals;

// What one finished export reported.
struct Finished {
    ExportStatus status = ExportStatus::Unknown;
    bool onMainThread = true;
    bool sameSession = false;
    std::optional<fnd::Error> error;
};

// Runs `session` to its end (a bounded wait) and answers what its completion saw.
Finished exportAndWait(const std::shared_ptr<ExportSession>& session) {
    auto done = std::make_shared<std::promise<Finished>>();
    auto future = done->get_future();
    std::weak_ptr<ExportSession> expected = session;
    session->exportAsynchronously([done, expected](std::shared_ptr<ExportSession> s) {
        Finished f;
        f.status = s->status();
        f.onMainThread = dispatch::isMainThread();
        f.sameSession = s == expected.lock();
        f.error = s->error();
        done->set_value(f);
    });
    if (future.wait_for(120s) != std::future_status::ready) {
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
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        std::string name = e.path().filename().string();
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
    const char* cafCodec;  // what the passthrough CAF holds
};

class ExportFormats : public ::testing::TestWithParam<FormatCase> {};

// Every format the song reader takes comes out of both presets with exactly its frames,
// in the file type asked for, the completion running off the main thread.
TEST_P(ExportFormats, PassthroughToCafAndM4aKeepTheSong) {
    const FormatCase& c = GetParam();
    fx::TempDir dir;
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
    for (const Output& o : {Output{Preset::Passthrough, FileType::CoreAudio, "out.caf", c.cafCodec},
                            Output{Preset::AppleM4A, FileType::AppleM4A, "out.m4a", "aac"}}) {
        SCOPED_TRACE(o.file);
        std::string out = dir.file(o.file);
        auto session = makeSession(path, o.preset, o.type, out);
        EXPECT_EQ(session->status(), ExportStatus::Unknown);
        Finished f = exportAndWait(session);
        ASSERT_EQ(f.status, ExportStatus::Completed) << (f.error ? f.error->description() : "");
        EXPECT_FALSE(f.onMainThread);
        EXPECT_TRUE(f.sameSession);
        EXPECT_FALSE(f.error);
        EXPECT_FLOAT_EQ(session->progress(), 1.0f);

        EXPECT_EQ(fx::output("ffprobe -v error -show_entries format=format_name -of default=nw=1:nk=1 " +
                             fx::shellQuoted(out))
                      .substr(0, 3),
                  o.type == FileType::CoreAudio ? "caf" : "mov");
        EXPECT_EQ(fx::probe(out, "codec_name"), o.codec);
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
        std::vector<float> decoded(size_t(frames) * 2);
        auto r = (*back)->read(decoded.data(), frames);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(*r, frames);
        auto reference = fx::render(fx::songSignal, c.rate, 2, frames);
        if (c.channels == 1)
            for (int64_t i = 0; i < frames; ++i) reference[size_t(2 * i + 1)] = reference[size_t(2 * i)];
        EXPECT_GT(fx::correlation(reference.data(), decoded.data(), 2, 0, frames), 0.95);
        EXPECT_EQ(fx::bestLag(reference.data(), decoded.data(), 2, 0, frames, 32), 0);
    }
    EXPECT_TRUE(strayFiles(dir, {std::string("song.") + c.extension, "out.caf", "out.m4a"}).empty());
}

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

}  // namespace
}  // namespace media
