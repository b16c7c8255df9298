// Export and sharing on the offscreen app: WAVE and AAC exports of the whole song and of
// a loop at several speeds, pitches and audio modes, read back for their exact length and
// their pitch; cancelling; an export that starts while the song is still being decoded;
// the file-name rules; a writer that fails (a full disk); and the sharing menu's paths:
// Open In, mail with and without a mail program, and saving to a folder.

#include "app/player/Exporter.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/player/LarkspanViewController.h"
#include "app/player/PlayerScreenView.h"
#include "app/settings/SettingsKeys.h"
#include "app/testing/AppFixture.h"
#include "engine/AudioFileCache.h"
#include "engine/EngineState.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/SongFile.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/FileManager.h"
#include "platform/ui/AlertController.h"
#include "platform/ui/Button.h"
#include "platform/ui/DocumentInteraction.h"
#include "platform/ui/DocumentMenu.h"
#include "platform/ui/DocumentPicker.h"
#include "platform/foundation/Device.h"
#include "platform/ui/MailComposer.h"
#include "platform/ui/ProgressView.h"
#include "platform/ui/URLLauncher.h"
#include "platform/foundation/testing/LoadAllowance.h"

namespace fs = std::filesystem;
using apptest::AppFixture;

namespace {

// The two tones of the test song. Pitch checks compare the measured frequency of each channel with
// these values times the pitch ratio. Audio modes 1 and 2 are checked by which of the two tones
// ends up on each channel.
constexpr double kExportLeftHz = 440.0, kExportRightHz = 660.0;
// Engine positions (playPos, loopIn, loopOut) count 1/256 frame, so t seconds is t * 44100 *
// kExportUnits. A difference of two positions shifted right by 8 is back in frames.
constexpr int64_t kExportUnits = 256;  // position units per frame

// A stereo WAVE file of two steady tones: 440 Hz left, 660 Hz right, at -12 dB.
bool writeTwoToneSong(const std::string& path, double seconds) {
    // Writes 16-bit WAVE at 44,100 Hz with 2 channels. If the writer cannot be created, false
    // reaches openTones, which then returns 0, and the callers' ASSERT_GT stops the test.
    auto writer = audio::AudioFileWriter::create(path, audio::AudioFileType::Wave, 44100, 2);
    if (!writer.ok()) return false;
    // Truncates to whole frames: 12.0 s gives 529,200 frames.
    const int64_t frames = int64_t(seconds * 44100);
    std::vector<int16_t> pcm(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        // An amplitude of 8000 out of 32,767 is about -12 dB. Read back as floats, that is a peak
        // of about 0.244 and an RMS of about 0.173, well above the 0.08 and 0.05 thresholds the
        // tests use.
        pcm[size_t(2 * i)] = int16_t(8000 * std::sin(2 * M_PI * kExportLeftHz * double(i) / 44100.0));
        pcm[size_t(2 * i + 1)] = int16_t(8000 * std::sin(2 * M_PI * kExportRightHz * double(i) / 44100.0));
    }
    // The && skips close when write fails, so a failed write never reports success.
    return (*writer)->write(pcm.data(), frames).ok() && (*writer)->close().ok();
}

// What readExport recovers of an exported file. frames stays -1 when the file cannot be opened, so
// a length check then fails instead of matching an empty result.
struct ExportReadBack {
    int64_t frames = -1;
    int rate = 0, channels = 0;
    std::string codec;
    std::vector<float> samples;  // interleaved stereo
};

// Reads 4096 frames at a time until read fails or returns 0 frames. The buffer and the copy assume
// interleaved stereo floats, which the tests then confirm through channels.
ExportReadBack readExport(const std::string& path) {
    ExportReadBack r;
    auto file = audio::SongFile::open(path);
    if (!file.ok()) return r;
    audio::SongFile& f = **file;
    r.rate = int(f.fileFormat().sampleRate);
    r.channels = int(f.fileFormat().channelsPerFrame);
    r.codec = f.codecName();
    std::vector<float> buffer(4096 * 2);
    for (;;) {
        auto got = f.read(buffer.data(), 4096);
        if (!got.ok() || *got == 0) break;
        // Only *got frames (two samples each) are appended, so a short last read adds no leftovers
        // from the previous one.
        r.samples.insert(r.samples.end(), buffer.begin(), buffer.begin() + *got * 2);
    }
    // The length counts what actually decoded, not what the header claims.
    r.frames = int64_t(r.samples.size() / 2);
    return r;
}

// The frequency of channel `ch` over frames [from, to), from its rising zero crossings
// (interpolated between samples).
double channelFrequency(const std::vector<float>& s, int ch, int64_t from, int64_t to) {
    // first marks the reference crossing and is not counted. Each later crossing adds one full
    // period, so the count of periods spans last - first frames.
    double first = -1, last = -1;
    int crossings = 0;
    for (int64_t i = from + 1; i < to; ++i) {
        const float a = s[size_t(2 * (i - 1) + ch)], b = s[size_t(2 * i + ch)];
        if (a < 0 && b >= 0) {
            // Interpolates linearly between the two samples. For example, a = -0.2 and b = 0.6 put
            // the crossing a quarter of the way past frame i - 1.
            const double at = double(i - 1) + double(-a) / double(b - a);
            if (first < 0)
                first = at;
            else
                ++crossings;
            last = at;
        }
    }
    // Example: one counted crossing 100 frames after the first gives 44100 / 100 = 441 Hz. Fewer
    // than two crossings (a silent span) returns 0, which fails any EXPECT_NEAR on a tone.
    return crossings > 0 ? crossings * 44100.0 / (last - first) : 0;
}

// RMS of one channel over frames [from, to) of interleaved stereo. An empty or reversed range
// gives 0 rather than dividing by zero.
double channelRms(const std::vector<float>& s, int ch, int64_t from, int64_t to) {
    double sum = 0;
    for (int64_t i = from; i < to; ++i) sum += double(s[size_t(2 * i + ch)]) * s[size_t(2 * i + ch)];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

// Each test starts with the app launched, so controller(), engine(), screen() and the export
// directory exist from the first line.
class Exporting : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        launch();
    }
    void TearDown() override {
        // Clears the block hook so a held render does not carry into the next test. launched is
        // checked because a test may shut the app down and clear it.
        if (launched) controller().exporter().setBlockHook({});
        // Removes a slow decode hook that would otherwise keep slowing the cache after the test.
        if (engine().cache) engine().cache->setDecodeHook({});
        // The free-space source, the mail sender and the URL opener are process-wide; clearing
        // them keeps one test's stubs out of the next.
        LarkspanViewController::setFreeSpaceSource({});
        ui::MailComposer::setSender({});
        ui::URLLauncher::setOpener({});
        // Restores PATH only when setPathTo saved it.
        if (!savedPath.empty()) ::setenv("PATH", savedPath.c_str(), 1);
        AppFixture::TearDown();
    }

    // Opens a song of two tones in the engine as the loader does, titled "Two Tones".
    int32_t openTones(double seconds) {
        // The song is written fresh into the sandbox each time, so every test starts from the same
        // tones.
        const std::string path = sandbox + "/tones.wav";
        if (!writeTwoToneSong(path, seconds)) return 0;
        // Set before opening so the export's file name and mail subject start with "Two Tones".
        controller().state().title = "Two Tones";
        // Returns the song's frame count; 0 means the file could not be written or opened.
        return openSongFile(path);
    }
    // The same, exported as WAVE or AAC, once the decoder has finished.
    int32_t openDecodedTones(double seconds, bool wave) {
        // The export format follows this default, read at export time, so it is set before
        // anything is exported.
        defaults().setBool(settings::kUseUncompressedExport, wave);
        const int32_t frames = openTones(seconds);
        // Returns 0 unless the decoder finished within the load allowance, so a render never
        // starts on a half-decoded song in these tests.
        return frames > 0 && engine().cache->waitUntilDecoded(lktest::allowingForLoad(60)) ? frames : 0;
    }

    // Presses the export button and lets the render run up to `block`, where it waits
    // until resumeRender is signalled (a wait the test clock counts as idle).
    void exportHeldAtBlock(int32_t block) {
        // Runs on the render's thread after each block. Other blocks pass straight through. At the
        // chosen block it signals renderHeld, then blocks the render until the test signals
        // resumeRender.
        controller().exporter().setBlockHook([this, block](int32_t b) {
            if (b != block) return;
            renderHeld.signal();
            resumeRender.wait();
        });
        screen().exportButton->sendActions(ui::TouchUpInside);
        // Runs queued work until only the held render is left.
        clock.runUntilIdle();
        // A count of 1 shows the render reached the chosen block and is waiting there.
        ASSERT_EQ(renderHeld.value(), 1) << "the render reached block " << block;
    }
    // renderHeld is signalled by the render thread; resumeRender is signalled by the test to let
    // the render go on.
    dispatch::Semaphore renderHeld, resumeRender;

    // An alert of `title` (and `message`, unless empty) is up, and nothing was exported:
    // no finished export and nothing in the export directory.
    void expectNothingExported(const std::string& title, const std::string& message) {
        ui::AlertController* alert = presentedAlert();
        // Stops the helper, rather than crashing on a null alert, when no alert is presented.
        ASSERT_NE(alert, nullptr);
        EXPECT_EQ(alert->title(), title);
        // An empty message skips the exact text check, for failures whose wording depends on the
        // writer.
        if (!message.empty()) {
            EXPECT_EQ(alert->message(), message);
        }
        // Even then the alert must say why it failed: the message may not be empty.
        EXPECT_FALSE(alert->message().empty());
        EXPECT_FALSE(controller().exporter().lastExportURL()) << "never reported as done";
        EXPECT_TRUE(exportDirectoryEntries().empty()) << "no partial file";
    }

    // Presses the export button and lets the render and what follows it finish.
    void exportNow() {
        // The button's action is the whole export path: stop, space check, progress alert and
        // render.
        screen().exportButton->sendActions(ui::TouchUpInside);
        settle();
    }
    void settle() {
        // runUntilIdle lets the render and its completion run to the end. The one-second advance
        // then lets the alert's dismissal and the menu's presentation animations finish.
        clock.runUntilIdle();
        clock.advance(1.0);  // the alert's and the menu's animations
    }

    ui::AlertController* presentedAlert() {
        // Null when nothing is presented or when the presented controller is not an alert, for
        // example the export menu.
        return dynamic_cast<ui::AlertController*>(controller().presentedViewController());
    }
    std::vector<std::string> exportDirectoryEntries() {
        std::vector<std::string> names;
        // Lists only the top level of the export directory, so a leftover temporary file there
        // shows up.
        for (auto& e : fs::directory_iterator(controller().getExportDirectory()))
            names.push_back(e.path().filename().string());
        return names;
    }
    void dismissPresented() {
        // Dismisses one presentation at a time, and runs the clock after each, until nothing is
        // left on screen.
        while (controller().presentedViewController()) {
            controller().dismissViewController(false);
            clock.runUntilIdle();
        }
    }
    // What the output plays now, after pressing play (RMS of a few blocks).
    double playAndListen() {
        controller().onPlay();
        // The manual driver is pulled by the test, so the output renders exactly the blocks asked
        // for.
        audio::ManualDriver* driver = audio::ManualDriver::of(*engine().output->unit());
        std::vector<float> heard;
        for (int i = 0; i < 24; ++i) {
            std::vector<float> block = driver->pull(1024);
            heard.insert(heard.end(), block.begin(), block.end());
        }
        controller().onStop();
        // The pulled data is interleaved stereo. This measures channel 0 over the second half of
        // the pulled frames, past any start-up ramp.
        return channelRms(heard, 0, int64_t(heard.size() / 4), int64_t(heard.size() / 2));
    }
    // Mail goes through a program of this name on PATH (or none).
    void setPathTo(const std::string& dir) {
        // Saves PATH only on the first call, so later calls never overwrite the original. If PATH
        // was unset, a plain system path is saved instead.
        if (savedPath.empty()) savedPath = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", dir.c_str(), 1);
    }

    std::string savedPath;
};

// ------------------------------------------------------------------ length and pitch

struct ExportRenderCase {
    const char* name;
    bool wave;
    int speed;  // percent
    int pitch;  // cents
    // 1 puts the left tone on both channels and 2 the right tone, as the frequency check below
    // expects.
    int mode;   // audio mode
    bool loop;  // A at 2 s, B at 8 s; else the whole song
};

// One fixture per case, with a fresh app for each.
class ExportRenders : public Exporting, public ::testing::WithParamInterface<ExportRenderCase> {};

TEST_P(ExportRenders, ReadBackHasTheExactLengthAndThePitch) {
    const ExportRenderCase& c = GetParam();
    // A 12-second song, fully decoded, in the format under test.
    ASSERT_GT(openDecodedTones(12.0, c.wave), 0);
    controller().setSpeed(c.speed);
    controller().setPitchShift(c.pitch);
    controller().setAudioMode(c.mode);
    // The loop points are stored straight into the engine. Without a loop, in and out keep the
    // whole-song values set on loading.
    if (c.loop) {
        engine().loopIn.store(2 * 44100 * kExportUnits);
        engine().loopOut.store(8 * 44100 * kExportUnits);
    }
    // An arbitrary position, so the restore checks below can tell it apart from the loop points.
    engine().playPos.store(5 * 44100 * kExportUnits);
    const int64_t in = engine().loopIn.load(), out = engine().loopOut.load();

    const float duration = controller().estimateExportDuration();
    // Worked example: a loop from 2 to 8 s is 264,600 frames, or 6 s; at 75 % that is 6 / 0.75 = 8
    // s. fabs keeps the check meaningful for reversed spans.
    EXPECT_FLOAT_EQ(duration, std::fabs(float((out - in) >> 8) / 44100.0f / (float(c.speed) * 0.01f)));
    exportNow();

    ASSERT_TRUE(controller().exporter().lastExportURL()) << "the export finished";
    const std::string path = controller().exporter().lastExportURL()->path();
    EXPECT_EQ(fs::path(path).filename().string(), controller().getExportFileName());
    EXPECT_EQ(fs::path(path).extension().string(), c.wave ? ".wav" : ".m4a");
    ExportReadBack r = readExport(path);
    // Continuing the example: 8 s is 352,800 frames, or 344.5 blocks of 1024. That truncates to
    // 344, plus the 4 flush blocks, so 348 blocks or 356,352 frames.
    const int64_t blocks = int64_t(duration * 44100.0f / 1024.0f) + 4;
    EXPECT_EQ(r.frames, blocks * 1024) << "n blocks and four to flush the vocoder";
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(r.channels, 2);
    // The codec names the reader reports for 16-bit WAVE and for AAC.
    EXPECT_EQ(r.codec, c.wave ? "pcm_s16le" : "aac");

    // The pitch, in the middle of the file, on each channel after the audio mode.
    const double ratio = std::pow(2.0, c.pitch / 1200.0);
    const double left = c.mode == 2 ? kExportRightHz : kExportLeftHz,
                 right = c.mode == 1 ? kExportLeftHz : kExportRightHz;
    // Only the middle half of the file is measured, away from the start and the flushed end.
    const int64_t from = r.frames / 4, to = r.frames * 3 / 4;
    // A 1 % tolerance: the pitch must be right, not just nonzero.
    EXPECT_NEAR(channelFrequency(r.samples, 0, from, to), left * ratio, left * ratio * 0.01);
    EXPECT_NEAR(channelFrequency(r.samples, 1, from, to), right * ratio, right * ratio * 0.01);
    // The middle of the file must carry sound, not silence.
    EXPECT_GT(channelRms(r.samples, 0, from, to), 0.08);

    // The live state is exactly as before; the export menu offers the file.
    EXPECT_EQ(engine().playPos.load(), 5 * 44100 * kExportUnits);
    EXPECT_EQ(engine().loopIn.load(), in);
    EXPECT_EQ(engine().loopOut.load(), out);
    EXPECT_EQ(engine().rate.load(), 0.0f);
    EXPECT_FALSE(engine().exportRunning.load());
    // A finished export ends with the export menu on screen.
    EXPECT_EQ(controller().presentedViewController(), controller().exporter().exportMenu().get());
}

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(
    SpeedsPitchesModes, ExportRenders,
    ::testing::Values(ExportRenderCase{"WaveWholeSongUnchanged", true, 100, 0, 0, false},
                      ExportRenderCase{"WaveLoopSlowerHigher", true, 75, 200, 0, true},
                      ExportRenderCase{"WaveLoopFasterLowerMonoLeft", true, 150, -500, 1, true},
                      ExportRenderCase{"WaveWholeSongHalfSpeedMonoRight", true, 50, 0, 2, false},
                      ExportRenderCase{"AacWholeSongSlowerHigher", false, 75, 200, 0, false},
                      ExportRenderCase{"AacLoopOctaveUp", false, 100, 1200, 0, true},
                      ExportRenderCase{"AacLoopFasterMonoLeft", false, 125, -300, 1, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Exporting, BackwardsSpeedRendersFromLoopOut) {
    ASSERT_GT(openDecodedTones(12.0, true), 0);
    // A negative speed plays backwards.
    controller().setSpeed(-100);
    engine().loopIn.store(2 * 44100 * kExportUnits);
    engine().loopOut.store(6 * 44100 * kExportUnits);
    exportNow();
    ASSERT_TRUE(controller().exporter().lastExportURL());
    ExportReadBack r = readExport(controller().exporter().lastExportURL()->path());
    // The 2-to-6 s loop is 4 s, or 172.3 blocks. That truncates to 172, plus 4 flush blocks, so
    // 176 blocks or 180,224 frames.
    EXPECT_EQ(r.frames, (int64_t(4.0f * 44100.0f / 1024.0f) + 4) * 1024);
    // Backwards playback of a steady tone keeps its frequency.
    EXPECT_NEAR(channelFrequency(r.samples, 0, r.frames / 4, r.frames * 3 / 4), kExportLeftHz,
                kExportLeftHz * 0.01);
}

// ------------------------------------------------------------------ empty spans and progress

TEST_F(Exporting, AnEmptyOrTinySpanRendersFiveSecondsOrItsBlocksWithoutDividingByZero) {
    ASSERT_GT(openDecodedTones(12.0, true), 0);
    // loopIn equal to loopOut, an empty span.
    engine().loopIn.store(3 * 44100 * kExportUnits);
    engine().loopOut.store(3 * 44100 * kExportUnits);
    // The empty span falls back to 5 seconds.
    EXPECT_FLOAT_EQ(controller().estimateExportDuration(), 5.0f);
    // The name shows "(0.00 x)" and no "excerpt" for this span.
    EXPECT_EQ(controller().getExportFileName(), "Two Tones (0.00 x).wav");
    exportNow();
    ASSERT_TRUE(controller().exporter().lastExportURL());
    // Five seconds is 220,500 frames, or 215.3 blocks. That truncates to 215, plus the 4 flush
    // blocks.
    EXPECT_EQ(readExport(controller().exporter().lastExportURL()->path()).frames, (215 + 4) * 1024);
    // Removes the export menu so the second export starts from a clear screen.
    dismissPresented();

    // 500 frames: no whole block, so n is 0 and the progress is never i / 0.
    engine().loopOut.store(engine().loopIn.load() + 500 * kExportUnits);
    std::vector<double> progress;
    exportNow();
    ASSERT_TRUE(controller().exporter().lastExportURL());
    // With no whole block, only the 4 flush blocks are written, so 4096 frames.
    EXPECT_EQ(readExport(controller().exporter().lastExportURL()->path()).frames, 4 * 1024);
    // The progress still ends at exactly 1.0, with no division by a block count of zero.
    EXPECT_EQ(controller().exporter().progressView()->progress(), 1.0);
}

// ------------------------------------------------------------------ the progress alert and cancel

TEST_F(Exporting, CancelMidWayDeletesThePartialFileAndRestoresThePosition) {
    ASSERT_GT(openDecodedTones(30.0, true), 0);
    // The loop switch is on, to check that it comes back as it was.
    engine().loopEnabled.store(true);
    engine().loopIn.store(1 * 44100 * kExportUnits);
    engine().loopOut.store(25 * 44100 * kExportUnits);
    // The extra 17 is a fraction of a frame, so restoring the position must be exact to the unit,
    // not just to the frame.
    engine().playPos.store(7 * 44100 * kExportUnits + 17);
    // A 24 s span at 80 % takes 30 s.
    controller().setSpeed(80);

    // 30 s is about 1,291 blocks, so block 100 is about 7.7 % of the render, enough for the
    // progress check below.
    ASSERT_NO_FATAL_FAILURE(exportHeldAtBlock(100));
    // Gives the progress alert time to present itself.
    clock.advance(0.5);

    ui::AlertController* alert = presentedAlert();
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->title(), "Saving for Export...");
    // 30 s of 16-bit stereo at 44,100 Hz is 5,292,000 bytes, which shows as 5.0 when divided by
    // 1,048,576.
    EXPECT_EQ(alert->message(), "Two Tones (excerpt, 0.80 x).wav\nEstimated size: 5.0 MB");
    EXPECT_TRUE(engine().exportRunning.load());
    EXPECT_NE(engine().playPos.load(), 7 * 44100 * kExportUnits + 17) << "the playhead follows the render";
    EXPECT_GT(controller().exporter().progressView()->progress(), 0.05);
    // A temporary file is being written; nothing is at the export's name yet.
    EXPECT_FALSE(fs::exists(controller().getExportDirectory() + "/Two Tones (excerpt, 0.80 x).wav"));

    // The progress alert has a single action, "Cancel".
    ASSERT_EQ(alert->actions().size(), 1u);
    EXPECT_EQ(alert->actions()[0]->title(), "Cancel");
    alert->selectAction(*alert->actions()[0]);
    // The render is still held at its block here; the cancel has to take effect before it goes on.
    clock.advance(0.5);  // the alert closes, then its action runs; the render still waits
    EXPECT_EQ(controller().presentedViewController(), nullptr);
    // Lets the held render continue, so it sees the cancel and cleans up.
    resumeRender.signal();
    settle();

    EXPECT_FALSE(controller().exporter().isExporting());
    EXPECT_TRUE(exportDirectoryEntries().empty()) << "no partial or temporary file";
    EXPECT_FALSE(controller().exporter().lastExportURL());
    EXPECT_EQ(controller().presentedViewController(), nullptr) << "no export menu after a cancel";
    // The position comes back to the exact unit, the 17 included.
    EXPECT_EQ(engine().playPos.load(), 7 * 44100 * kExportUnits + 17);
    EXPECT_TRUE(engine().loopEnabled.load());
    EXPECT_EQ(engine().loopIn.load(), 1 * 44100 * kExportUnits);
    EXPECT_EQ(engine().loopOut.load(), 25 * 44100 * kExportUnits);
    EXPECT_EQ(engine().rate.load(), 0.0f);
    EXPECT_FALSE(engine().exportRunning.load());
    // The live output works again after the export ended.
    EXPECT_GT(playAndListen(), 0.05) << "the song still plays";
}

TEST_F(Exporting, TooLittleFreeSpaceAlertsAndRendersNothing) {
    ASSERT_GT(openTones(12.0), 0);
    // Reports exactly 20 MiB free, which is kSpaceReserve alone, with nothing left over for the
    // file's estimate.
    LarkspanViewController::setFreeSpaceSource([] { return fnd::Result<uint64_t>(uint64_t(20971520)); });
    exportNow();
    // Checks the full-space alert and that no file was written.
    expectNothingExported("Not enough free space", "Need more space to export to file");
}

TEST_F(Exporting, WithoutASongTheExportButtonDoesNothing) {
    // With no song loaded, pressing export does nothing.
    exportNow();
    EXPECT_FALSE(controller().exporter().isExporting());
    EXPECT_EQ(controller().presentedViewController(), nullptr);
    EXPECT_TRUE(exportDirectoryEntries().empty());
}

TEST_F(Exporting, ClosingTheScreenMidExportStopsItWithoutATrace) {
    ASSERT_GT(openDecodedTones(30.0, true), 0);
    // Read before the shutdown, since the controller is gone afterwards.
    const std::string exportDirectory = controller().getExportDirectory();
    ASSERT_NO_FATAL_FAILURE(exportHeldAtBlock(50));
    clock.advance(1.0);  // the progress alert is up
    ASSERT_TRUE(engine().exportRunning.load());

    std::weak_ptr<LarkspanViewController> screenController = controller().weakController();
    // Shuts the app down and drops the delegate. launched is cleared so TearDown does not touch
    // the vanished controller.
    ui::Application::shared().shutdown();
    delegate.reset();
    launched = false;
    clock.runUntilIdle();
    // Nothing else keeps the screen's controller alive while the render is held.
    EXPECT_TRUE(screenController.expired());
    // The render goes on after its screen is gone. It must stop and remove its files without a
    // screen to report to.
    resumeRender.signal();
    clock.runUntilIdle();
    clock.advance(1.0);

    // The export flag is cleared even though no screen is left.
    EXPECT_FALSE(engine().exportRunning.load());
    // The export directory is empty: no partial file and no temporary file.
    EXPECT_TRUE(fs::is_empty(exportDirectory)) << "no partial or temporary file";
}

TEST_F(Exporting, AnotherSongOpenedMidExportEndsItWithAnAlertAndKeepsItsOwnPlace) {
    ASSERT_GT(openDecodedTones(30.0, true), 0);
    ASSERT_NO_FATAL_FAILURE(exportHeldAtBlock(50));

    // A second launch hands the app another song while the render waits.
    const std::string other = sandbox + "/other.wav";
    // Opening a second song while the render is held at its block.
    ASSERT_TRUE(apptest::writeTone(other, 20.0));
    ASSERT_GT(openSongFile(other), 0);
    // The new song's end, to check that the old loop is not restored over it.
    const int64_t otherEnd = engine().loopOut.load();
    resumeRender.signal();
    settle();

    // The interrupted export ends in a failure alert and leaves no file.
    expectNothingExported("Export failed", "Another song was opened during the export.");
    // The loop points belong to the new song, not the ones saved when the render started.
    EXPECT_EQ(engine().loopIn.load(), 0);
    EXPECT_EQ(engine().loopOut.load(), otherEnd) << "the new song's loop, not the exported one's";
}

// ------------------------------------------------------------------ a song still decoding

TEST_F(Exporting, AnExportStartedRightAfterLoadingWaitsForTheDecoder) {
    // Exports as WAVE.
    defaults().setBool(settings::kUseUncompressedExport, true);
    // A slow decoder: it holds at block 3 until the export has started, then takes a
    // millisecond per block, far slower than the render.
    EngineState& e = engine();
    // Blocks before 3 decode at once. At block 3 the decoder waits in 1 ms steps until the export
    // runs, a stop is requested, or 60,000 steps pass. From block 3 on, each block then costs at
    // least 1 ms, so the render catches up with the decoder.
    e.cache->setDecodeHook([&e](int32_t block, const std::stop_token& stop) {
        if (block < 3) return;
        for (int i = 0; block == 3 && !e.exportRunning.load() && !stop.stop_requested() && i < 60000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    // The export starts before the 60-second song has decoded.
    ASSERT_GT(openTones(60.0), 0);
    // The song is still decoding when the export is pressed.
    EXPECT_EQ(e.cache->decodeState(), AudioFileCache::DecodeState::Decoding);
    controller().setSpeed(90);
    controller().setPitchShift(100);
    exportNow();

    ASSERT_TRUE(controller().exporter().lastExportURL());
    ExportReadBack r = readExport(controller().exporter().lastExportURL()->path());
    // 60 s at 90 % is 66.7 s, which is 2,871.1 blocks and truncates to 2,871.
    const int64_t blocks = int64_t(controller().estimateExportDuration() * 44100.0f / 1024.0f);
    ASSERT_EQ(r.frames, (blocks + 4) * 1024);
    // Every block of the song's span holds the tones: none was rendered from silence.
    for (int64_t b = 4; b < blocks - 2; ++b)
        ASSERT_GT(channelRms(r.samples, 0, b * 1024, (b + 1) * 1024), 0.08) << "block " << b << " is silent";
}

// ------------------------------------------------------------------ a writer that fails

struct ExportFullDiskCase {
    const char* name;
    bool wave;
    // Becomes the soft limit of RLIMIT_FSIZE.
    rlim_t limit;  // bytes a file may grow to
};

class ExportFullDisk : public Exporting, public ::testing::WithParamInterface<ExportFullDiskCase> {};

TEST_P(ExportFullDisk, AlertsLeavesNoFileAndTheSongStillPlays) {
    const ExportFullDiskCase& c = GetParam();
    // 40 s of WAVE is 7,056,000 bytes, well past the limit of either case.
    ASSERT_GT(openDecodedTones(40.0, c.wave), 0);
    // A position to check the restore against after the failed export.
    engine().playPos.store(3 * 44100 * kExportUnits);

    // Files may not grow beyond the limit, as on a disk that fills up during the export.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // process.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    // Lowers only the soft limit and keeps the hard limit, so the saved limit can be put back.
    rlimit limited{c.limit, saved.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limits are put back right after, so later file work is not limited.
    exportNow();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    // The failure alert's wording depends on the writer, so only a title and a non-empty message
    // are required.
    expectNothingExported("Export failed", "");
    EXPECT_EQ(engine().playPos.load(), 3 * 44100 * kExportUnits);
    // The alert has to go before playback can be tried.
    dismissPresented();
    // The live output works again after the failed export.
    EXPECT_GT(playAndListen(), 0.05) << "the song still plays";
}

// WAVE files are limited to 1 MiB and AAC files to 100,000 bytes.
INSTANTIATE_TEST_SUITE_P(Writers, ExportFullDisk,
                         ::testing::Values(ExportFullDiskCase{"Wave", true, 1 << 20},
                                           ExportFullDiskCase{"Aac", false, 100000}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ file names

struct ExportNameCase {
    const char* title;
    // Positions count 1/256 frame; the song's length counts frames.
    int64_t loopIn, loopOut, songFrames;  // positions in 1/256 frame, length in frames
    int speed, pitch, mode;
    bool wave;
    const char* expected;
};

TEST_F(Exporting, FileNameFollowsTheTitleAndWhatApplies) {
    // A 60-second song, with end being its full length in position units.
    const int64_t song = 44100 * 60, end = song * kExportUnits;
    // Characters that are not allowed in file names are dropped, and a title with nothing left
    // becomes "Exported". Leading dots are stripped, and non-Latin text is kept. A zero span, and
    // one of 44,099 units even at 150 %, name "(0.00 x)" and not "excerpt".
    const ExportNameCase cases[] = {
        {"Blue in Green", 0, end, song, 100, 0, 0, false, "Blue in Green.m4a"},
        {"Blue in Green", 0, end, song, 100, 0, 0, true, "Blue in Green.wav"},
        {"AC/DC: Back \"in\" Black?", 0, end, song, 100, 0, 0, false, "ACDC Back in Black.m4a"},
        {"a\\b*c<d>e|f", 0, end, song, 100, 0, 0, false, "abcdef.m4a"},
        {"/:?*\"<>|\\", 0, end, song, 100, 0, 0, false, "Exported.m4a"},
        {"", 0, end, song, 100, 0, 0, true, "Exported.wav"},
        {"Вальс №2 — 月光", 0, end, song, 75, 0, 0, false, "Вальс №2 — 月光 (0.75 x).m4a"},
        {"Song", 44100 * kExportUnits, end, song, 100, 0, 0, false, "Song (excerpt).m4a"},
        {"Song", 0, end / 2, song, 100, 0, 0, false, "Song (excerpt).m4a"},
        {"Song", 44100 * kExportUnits, end, song, 75, 200, 1, false,
         "Song (excerpt, 0.75 x, 2.00 st, left channel).m4a"},
        {"Song", 0, end, song, 100, -150, 0, false, "Song (-1.50 st).m4a"},
        {"Song", 0, end, song, 100, 0, 4, false, "Song (mono).m4a"},
        {"Song", 1000, 1000, song, 100, 0, 0, false, "Song (0.00 x).m4a"},
        {"Song", 1000, 1000 + 44099, song, 150, 0, 0, false, "Song (0.00 x).m4a"},
        {"..hidden", 0, end, song, 100, 0, 0, false, "hidden.m4a"},
    };
    // The title is streamed into the failure message, so a failing case names itself.
    for (const ExportNameCase& c : cases)
        EXPECT_EQ(Exporter::exportFileName(c.title, c.loopIn, c.loopOut, c.songFrames, c.speed, c.pitch,
                                           c.mode, c.wave),
                  c.expected)
            << c.title;
}

TEST_F(Exporting, FileNameOfAVeryLongTitleIsCutToAFileNameAtACharacterBoundary) {
    std::string title;
    // Each "ä" is two bytes in UTF-8.
    for (int i = 0; i < 200; ++i) title += "ä";  // 400 bytes
    const std::string name =
        Exporter::exportFileName(title, 0, 1000 * 44100 * kExportUnits, 44100 * 2000, 75, 0, 0, false);
    // 255 bytes is the limit on a file name.
    EXPECT_LE(name.size(), 255u);
    // The title is cut, never the suffix.
    EXPECT_TRUE(name.ends_with(" (excerpt, 0.75 x).m4a")) << name;
    const std::string kept = name.substr(0, name.size() - std::string(" (excerpt, 0.75 x).m4a").size());
    // An even byte count means no two-byte "ä" was split in half.
    EXPECT_EQ(kept.size() % 2, 0u) << "no half character";
}

TEST(ExportEstimate, FallsBackToFiveSecondsAndScalesBySpeed) {
    // A speed of 0 falls back to 5 seconds.
    EXPECT_FLOAT_EQ(Exporter::exportDuration(0, 0, 44100 * 256), 5.0f);
    // An empty span falls back to 5 seconds.
    EXPECT_FLOAT_EQ(Exporter::exportDuration(100, 500, 500), 5.0f);
    // A reversed span falls back to 5 seconds.
    EXPECT_FLOAT_EQ(Exporter::exportDuration(100, 44100 * 256, 0), 5.0f);
    // 10 s at 50 % takes 10 / 0.5 = 20 s.
    EXPECT_FLOAT_EQ(Exporter::exportDuration(50, 0, 10 * 44100 * 256), 20.0f);
    // A speed of -200 falls back to 5 seconds.
    EXPECT_FLOAT_EQ(Exporter::exportDuration(-200, 0, 10 * 44100 * 256), 5.0f);
}

// ------------------------------------------------------------------ sharing

TEST_F(Exporting, TheExportMenuOffersOpenInEmailAndAFolder) {
    ASSERT_GT(openTones(12.0), 0);
    exportNow();
    auto menu = controller().exporter().exportMenu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(controller().presentedViewController(), menu.get());
    // The menu has two options, Email first and then Open In.
    ASSERT_EQ(menu->options().size(), 2u);
    // The folder entry is a row below the options, at index 2.
    EXPECT_NE(menu->rowForOption(2), nullptr) << "and the folder's entry below them";
    const double mb = double(fs::file_size(controller().exporter().lastExportURL()->path())) / 1048576.0;
    char email[64];
    // The Email option shows the file's size in MiB to one decimal.
    std::snprintf(email, sizeof email, "Email [%.1f MB]", mb);
    EXPECT_EQ(menu->options()[0].title, email);
    EXPECT_EQ(menu->options()[1].title, "Open In...");
    // The menu's popover points at the export button.
    EXPECT_EQ(menu->popoverPresentation().sourceView.lock(), screen().exportButton);

    // Open In...: 0.2 s later the file is offered to other programs.
    std::vector<std::string> opened;
    // Records every URL handed to other programs, in place of opening them.
    ui::URLLauncher::setOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    menu->selectOption(1);
    // The menu closes and its handler runs; the Open In controller then exists, but its menu is
    // not yet shown.
    clock.advance(ui::ViewController::kTransitionDuration + 0.05);  // the menu closes, its handler runs
    ASSERT_TRUE(controller().exporter().openInController());
    EXPECT_FALSE(controller().exporter().openInController()->isMenuShown());
    // Past kOpenInDelay (0.2 s), the Open In menu has come up.
    clock.advance(0.5);
    EXPECT_TRUE(controller().exporter().openInController()->isMenuShown());
    controller().exporter().openInController()->openInDefaultApplication();
    clock.runUntilIdle();
    ASSERT_EQ(opened.size(), 1u);
    // Exactly one URL was opened: the exported file's own URL.
    EXPECT_EQ(opened[0], controller().exporter().lastExportURL()->absoluteString());
}

TEST_F(Exporting, SavingToAFolderNeverOverwritesAFileThere) {
    ASSERT_GT(openTones(12.0), 0);
    exportNow();
    const std::string exported = controller().exporter().lastExportURL()->path();
    const std::string name = fs::path(exported).filename().string();
    apptest::TempDirectory folder;
    // A file of the export's name already sits in the target folder.
    const std::string taken = folder.file(name);
    { std::ofstream(taken) << "the user's own file"; }

    controller().exporter().exportMenu()->selectOption(2);
    clock.advance(1.0);
    auto picker = controller().exporter().documentPicker();
    ASSERT_TRUE(picker);
    // The picker is in export mode, not import mode.
    EXPECT_TRUE(picker->isExporting());
    ASSERT_TRUE(picker->showDirectory(fs::path(taken).parent_path().string()));
    picker->saveHere();
    clock.advance(1.0);

    std::ifstream kept(taken);
    std::string text((std::istreambuf_iterator<char>(kept)), {});
    // The existing file's content is untouched.
    EXPECT_EQ(text, "the user's own file");
    // The copy is saved under the name with " 2" before the extension.
    const std::string second = (fs::path(taken).parent_path() / fs::path(name).stem()).string() + " 2.m4a";
    ASSERT_TRUE(fs::exists(second));
    EXPECT_EQ(fs::file_size(second), fs::file_size(exported));
    // The copy is the whole export, checked by both size and frame count.
    EXPECT_EQ(readExport(second).frames, readExport(exported).frames);
}

TEST_F(Exporting, MailWithoutAMailProgramSaysThereIsNoAccount) {
    ASSERT_GT(openTones(12.0), 0);
    apptest::TempDirectory bin;
    // PATH points at an empty directory, so no mail program can be found.
    setPathTo(bin.path());
    exportNow();
    controller().exporter().exportMenu()->selectOption(0);
    clock.advance(1.0);
    ASSERT_NE(presentedAlert(), nullptr);
    EXPECT_EQ(presentedAlert()->title(), "No Email Account");
    EXPECT_EQ(presentedAlert()->message(),
              "To use email export, you must have an email account set up on your device.");
    // The export itself is not deleted when mail cannot be sent.
    EXPECT_TRUE(fs::exists(controller().exporter().lastExportURL()->path())) << "the file stays";
}

TEST_F(Exporting, MailHandsTheFileToTheMailProgram) {
    ASSERT_GT(openTones(12.0), 0);
    controller().setSpeed(75);
    apptest::TempDirectory bin;
    const std::string dir = bin.path();
    const std::string script = dir + "/xdg-email";
    {
        std::ofstream out(script);
        out << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << dir << "/args'\n"
            << "while [ $# -gt 0 ]; do if [ \"$1\" = --attach ]; then cp \"$2\" '" << dir
            << "/attached'; fi; shift; done\n";
    }
    // Makes the script executable.
    fs::permissions(script, fs::perms::owner_all);
    // The script's directory comes first on PATH, so it is found before any real mail program.
    setPathTo(dir + ":/usr/bin:/bin");
    exportNow();
    const std::string exported = controller().exporter().lastExportURL()->path();
    // Kept before mailing, since the export is deleted once attached.
    const std::vector<float> original = readExport(exported).samples;
    controller().exporter().exportMenu()->selectOption(0);
    clock.advance(1.0);

    auto composer = controller().exporter().mailComposer();
    ASSERT_TRUE(composer);
    EXPECT_EQ(controller().presentedViewController(), composer.get());
    EXPECT_EQ(composer->modalPresentationStyle(), ui::ModalPresentationStyle::Popover);
    ui::MailMessage m = composer->message();
    // The subject is the file name without its extension.
    EXPECT_EQ(m.subject, "Two Tones (0.75 x)");
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].fileName, "Two Tones (0.75 x).m4a");
    // The MIME type of an .m4a export.
    EXPECT_EQ(m.attachments[0].mimeType, "audio/mp4");
    EXPECT_FALSE(fs::exists(exported)) << "deleted once attached";

    composer->send();
    // The mail program runs in real time: this waits up to 6,000 × 5 ms, while also moving the
    // test clock forward, until the composer is released.
    for (int i = 0; i < 6000 && controller().exporter().mailComposer(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the mail program runs for real
        clock.advance(0.1);
    }
    EXPECT_FALSE(controller().exporter().mailComposer()) << "the composer finished";
    clock.advance(1.0);
    std::ifstream args(dir + "/args");
    std::string all((std::istreambuf_iterator<char>(args)), {});
    // The subject is passed to the mail program as its own argument after --subject.
    EXPECT_NE(all.find("--subject\nTwo Tones (0.75 x)\n"), std::string::npos) << all;
    ASSERT_TRUE(fs::exists(dir + "/attached"));
    // The mailed file holds exactly the exported samples.
    EXPECT_EQ(readExport(dir + "/attached").samples, original);
    EXPECT_EQ(controller().presentedViewController(), nullptr);
}

// The composer floats over the screen as a 540 x 620 popover on a pad; on a phone it is
// presented as the composer comes.
TEST_F(Exporting, TheComposerIsAPopoverOnAPadOnly) {
    // A sender that always reports success, so no mail program is needed.
    ui::MailComposer::setSender(
        [](const ui::MailMessage&, const std::vector<std::string>&) { return fnd::Status(); });
    struct IdiomCase {
        const char* idiom;
        bool popover;
    };
    const IdiomCase cases[] = {{"pad", true}, {"phone", false}};
    // Undoes the idiom variable and the current device on every exit from the test, ASSERT
    // failures included.
    struct IdiomRestore {
        ~IdiomRestore() {
            ::unsetenv("LARKSPAN_DEVICE_IDIOM");
            fnd::Device::setCurrent(std::nullopt);
        }
    } restore;
    for (const IdiomCase& c : cases) {
        SCOPED_TRACE(c.idiom);
        ::setenv("LARKSPAN_DEVICE_IDIOM", c.idiom, 1);
        fnd::Device::setCurrent(std::nullopt);
        const std::string path = controller().getExportDirectory() + "/Small.m4a";
        { std::ofstream(path) << std::string(1000, '\0'); }
        controller().createEmailMessageWithAttachment(fnd::URL::fileURL(path));
        clock.advance(1.0);
        auto composer = controller().exporter().mailComposer();
        ASSERT_TRUE(composer);
        EXPECT_EQ(controller().presentedViewController(), composer.get());
        // The composer is a popover only on a pad.
        EXPECT_EQ(composer->modalPresentationStyle() == ui::ModalPresentationStyle::Popover, c.popover);
        if (c.popover) {
            // On a pad the popover is 540 × 620 with no arrow.
            EXPECT_EQ(composer->preferredContentSize(), (ui::Size{540, 620}));
            EXPECT_EQ(composer->popoverPresentation().permittedArrowDirections, ui::PopoverArrowNone);
        }
        // Cancelling closes the composer, leaving nothing presented before the next case.
        composer->cancel();
        clock.advance(1.0);
        EXPECT_EQ(controller().presentedViewController(), nullptr);
    }
}

TEST_F(Exporting, ABigAttachmentIsNotMailed) {
    ui::MailComposer::setSender(
        [](const ui::MailMessage&, const std::vector<std::string>&) { return fnd::Status(); });
    const std::string path = controller().getExportDirectory() + "/Big.m4a";
    { std::ofstream(path) << std::string(11 * 1048576, '\0'); }
    // The advice in the alert depends on whether the uncompressed-export default is on.
    for (bool wave : {false, true}) {
        defaults().setBool(settings::kUseUncompressedExport, wave);
        controller().createEmailMessageWithAttachment(fnd::URL::fileURL(path));
        clock.advance(1.0);
        ASSERT_NE(presentedAlert(), nullptr);
        EXPECT_EQ(presentedAlert()->title(), "Attachment is Big!");
        EXPECT_EQ(
            presentedAlert()->message(),
            wave ? "The attached audio file is ~11.0 MB, a bit big for an email attachment. Consider using "
                   "compressed output rather than WAV, or using the Document Picker for export."
                 : "The attached audio file is ~11.0 MB, a bit big for an email attachment. Consider using "
                   "the "
                   "Document Picker to export.");
        // No composer is created for an attachment that is too big.
        EXPECT_FALSE(controller().exporter().mailComposer());
        // The file stays when it is not mailed.
        EXPECT_TRUE(fs::exists(path)) << "the file stays";
        // Clears the alert before the next round.
        dismissPresented();
    }
}

}  // namespace
