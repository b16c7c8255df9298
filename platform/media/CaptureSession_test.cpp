// The camera through libavdevice: FFmpeg's generated sources stand where a V4L2 camera and
// a microphone would (paced in real time, as a device is), or a pipe that a thread of the
// test fills as sound hardware does, so pictures, sound, the movie's encoding and its
// reading back all run for real; discovery of the machine's cameras; devices that do not
// open, give no pictures or stop in the middle.

#include "platform/media/CaptureSession.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "platform/audio/SongFile.h"
#include "platform/audio/testing/AudioFixtures.h"
#include "platform/dispatch/VirtualClock.h"
#include "platform/media/VideoFrameReader.h"

namespace fs = std::filesystem;
using media::CaptureDevice;
using media::CaptureError;
using media::CaptureInput;
using media::CaptureSession;

namespace {

const CaptureInput kCaptureTestPictures{"lavfi", "testsrc2=size=320x240:rate=25,realtime"};
const CaptureInput kCaptureTestTone{"lavfi", "sine=frequency=440:sample_rate=48000,arealtime"};
const CaptureInput kCaptureTestNoInput{"lavfi", "no_such_filter"};
// How far a movie's sound and pictures may end apart: two of the test camera's frames (the
// sound encoder also rounds up to a whole block of its own).
constexpr double kCaptureTestSyncSlack = 2.0 / 25;

// A microphone as sound hardware behaves: it captures in real time from the moment it is
// set up and keeps what it captured (up to its buffer, about five seconds) until it is read,
// however late the reader comes; what does not fit is lost, as in a device's overrun. It
// gives the same tone as kCaptureTestTone, as raw 16-bit mono at 44.1 kHz through a pipe.
// (FFmpeg's generated tone, by contrast, begins at its first read: on a busy machine a
// recording's sound thread that starts late would find nothing captured before then, and a
// short take would have no sound at all.)
// Declare it before the session: the session's sound thread reads it until it ends.
class BufferedToneMicrophone {
  public:
    static constexpr int kRate = 44100;

    explicit BufferedToneMicrophone(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0);
        // Read and write: opening it never waits for a reader, and the pipe lives on
        // between the readers.
        fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fd_, 0);
        ::fcntl(fd_, F_SETPIPE_SZ, 1 << 20);
        thread_ = std::thread([this] { capture(); });
    }
    ~BufferedToneMicrophone() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    BufferedToneMicrophone(const BufferedToneMicrophone&) = delete;
    BufferedToneMicrophone& operator=(const BufferedToneMicrophone&) = delete;

    CaptureInput input() const { return {"s16le", path_}; }

  private:
    void capture() {
        const auto start = std::chrono::steady_clock::now();
        int64_t captured = 0;
        std::vector<int16_t> block;
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const int64_t due = int64_t(elapsed * kRate);
            block.clear();
            for (; captured < due; ++captured) {
                const double phase = 2 * M_PI * 440 * double(captured) / kRate;
                block.push_back(int16_t(std::lround(32767.0 / 8 * std::sin(phase))));
            }
            // Pieces of at most PIPE_BUF bytes go in whole or not at all, so samples stay
            // whole; what finds the buffer full is lost (a reader that has stopped reading,
            // or one a busy machine keeps away for longer than the buffer lasts).
            for (size_t at = 0; at < block.size();) {
                const size_t n = std::min<size_t>(block.size() - at, PIPE_BUF / sizeof(int16_t));
                if (::write(fd_, block.data() + at, n * sizeof(int16_t)) < 0) break;
                at += n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double captureTestNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

CaptureDevice captureTestDevice(CaptureInput video, std::vector<CaptureInput> microphones) {
    CaptureDevice d;
    d.name = "Generated camera";
    d.video = std::move(video);
    d.microphones = std::move(microphones);
    return d;
}

class CaptureSessionTest : public ::testing::Test {
  protected:
    std::shared_ptr<CaptureSession> open(const CaptureDevice& device) {
        auto session = CaptureSession::open(device);
        EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().localizedDescription());
        return session.ok() ? session.value() : nullptr;
    }
    // Stops the recording and waits for the finished movie.
    // (stopBefore and stopAfter: the steady clock just before and after stopRecording().)
    fnd::Result<std::string> finish(CaptureSession& session) {
        std::optional<fnd::Result<std::string>> result;
        stopBefore = captureTestNow();
        session.stopRecording([&](fnd::Result<std::string> r) { result = std::move(r); });
        stopAfter = captureTestNow();
        EXPECT_TRUE(clock.runUntil([&] { return result.has_value(); }, 60));
        if (!result) return fnd::Error("test", 1, "no answer");
        return *result;
    }
    // The movie's sound as stereo floats at its own rate.
    std::vector<float> soundOf(const std::string& path, double* rate) {
        auto file = audio::SongFile::open(path);
        EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error().localizedDescription());
        if (!file.ok()) return {};
        *rate = (*file)->clientFormat().sampleRate;
        std::vector<float> all(size_t((*file)->clientLengthFrames()) * 2);
        auto got = (*file)->read(all.data(), (*file)->clientLengthFrames());
        EXPECT_TRUE(got.ok());
        all.resize(got.ok() ? size_t(*got) * 2 : 0);
        return all;
    }

    dispatch::VirtualClock clock;
    audio::testing::TempDir dir;
    double stopBefore = 0, stopAfter = 0;
};

}  // namespace

TEST(CaptureDevice, DiscoveryListsCaptureNodesOrWhatTestsSet) {
    // This machine's cameras (often none): V4L2 nodes, each with the default microphone.
    for (const CaptureDevice& d : CaptureDevice::devices()) {
        EXPECT_EQ(d.video.format, "video4linux2");
        EXPECT_EQ(d.video.url.rfind("/dev/", 0), 0u) << d.video.url;
        EXPECT_EQ(d.microphones, CaptureDevice::defaultMicrophones());
    }
    EXPECT_EQ(CaptureDevice::isCameraAvailable(), !CaptureDevice::devices().empty());
    CaptureDevice::setDevicesForTesting(std::vector<CaptureDevice>{});
    EXPECT_FALSE(CaptureDevice::isCameraAvailable());
    CaptureDevice::setDevicesForTesting(
        std::vector<CaptureDevice>{captureTestDevice(kCaptureTestPictures, {})});
    ASSERT_TRUE(CaptureDevice::defaultDevice());
    EXPECT_EQ(CaptureDevice::defaultDevice()->video, kCaptureTestPictures);
    CaptureDevice::setDevicesForTesting(std::nullopt);
}

TEST_F(CaptureSessionTest, RecordsPicturesAndSoundIntoAMovieThatPlays) {
    // The first microphone does not open; the next one records.
    BufferedToneMicrophone microphone(dir.file("microphone"));
    auto session = open(captureTestDevice(kCaptureTestPictures, {kCaptureTestNoInput, microphone.input()}));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->width(), 320);
    EXPECT_EQ(session->height(), 240);
    EXPECT_EQ(session->frameRate(), 25);
    int pictures = 0;
    session->setPictureHandler([&] { ++pictures; });
    ASSERT_TRUE(clock.runUntil([&] { return pictures > 0; }, 30));
    ui::ImagePtr live = session->latestPicture();
    ASSERT_TRUE(live);
    EXPECT_EQ(live->pixelWidth(), 320);
    EXPECT_EQ(live->pixelHeight(), 240);

    const std::string path = dir.file("take.mp4");
    const double beforeStart = captureTestNow();
    ASSERT_TRUE(session->startRecording(path).ok());
    const double afterStart = captureTestNow();
    EXPECT_TRUE(session->isRecording());
    EXPECT_TRUE(session->recordsSound());
    EXPECT_FALSE(session->startRecording(dir.file("again.mp4")).ok());
    ASSERT_TRUE(clock.runUntil([&] { return session->recordedDuration() >= 1.0; }, 60));
    fnd::Result<std::string> movie = finish(*session);
    ASSERT_TRUE(movie.ok()) << movie.error().localizedDescription();
    EXPECT_EQ(movie.value(), path);
    EXPECT_FALSE(session->isRecording());
    EXPECT_FALSE(fs::exists(dir.file("again.mp4")));

    // The pictures: the camera's size and rate, not blank.
    auto reader = media::VideoFrameReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().localizedDescription();
    EXPECT_EQ((*reader)->width(), 320);
    EXPECT_EQ((*reader)->height(), 240);
    EXPECT_NEAR((*reader)->frameDuration(), 1.0 / 25, 1e-6);
    auto frame = (*reader)->frameAt(0.5);
    ASSERT_TRUE(frame.ok());
    auto image = (*reader)->image(*frame, 32, 24);
    ASSERT_TRUE(image.ok());
    int distinct = 0;
    ui::Color first = (*image)->pixel(0, 12);
    for (int x = 1; x < 32; ++x) {
        ui::Color c = (*image)->pixel(x, 12);
        if (std::fabs(c.r - first.r) + std::fabs(c.g - first.g) + std::fabs(c.b - first.b) > 0.3) ++distinct;
    }
    EXPECT_GT(distinct, 4);

    // The sound: the tone, as long as the pictures.
    double rate = 0;
    std::vector<float> sound = soundOf(path, &rate);
    const double seconds = double(sound.size() / 2) / rate;
    EXPECT_GE(seconds, 1.0);
    auto asset = fs::file_size(path);
    EXPECT_GT(asset, 1000u);
    // (The tone's level is 1/8: an RMS of about 0.09.)
    const int64_t middle = int64_t(sound.size() / 4);
    EXPECT_GT(audio::testing::rms(sound.data() + middle * 2, 2, 0, int64_t(rate / 4)), 0.05);
    double pictureSeconds = 0;
    {
        auto end = (*reader)->frameAt(1e9);
        ASSERT_TRUE(end.ok());
        pictureSeconds = end->time + (*reader)->frameDuration();
    }
    // The movie is what the camera captured between the start and the stop ...
    EXPECT_GE(pictureSeconds, stopBefore - afterStart - kCaptureTestSyncSlack);
    EXPECT_LE(pictureSeconds, stopAfter - beforeStart + kCaptureTestSyncSlack);
    // ... and its sound is as long as its pictures, however far behind the pictures'
    // encoding fell (cut where they end, or filled with silence when the microphone lags).
    EXPECT_NEAR(seconds, pictureSeconds, kCaptureTestSyncSlack);
}

TEST_F(CaptureSessionTest, PicturesFallingBehindStillEndWithTheSoundAtTheStop) {
    // Pictures that come at half their pace: to the session, a picture thread that falls
    // further and further behind the device, as on a busy machine.
    BufferedToneMicrophone microphone(dir.file("microphone"));
    auto session = open(captureTestDevice({"lavfi", "testsrc2=size=320x240:rate=25,realtime=speed=0.5"},
                                          {microphone.input()}));
    ASSERT_TRUE(session);
    const std::string path = dir.file("behind.mp4");
    const double beforeStart = captureTestNow();
    ASSERT_TRUE(session->startRecording(path).ok());
    const double afterStart = captureTestNow();
    ASSERT_TRUE(clock.runUntil([&] { return session->recordedDuration() >= 0.4; }, 60));
    std::optional<fnd::Result<std::string>> result;
    const double beforeStop = captureTestNow();
    session->stopRecording([&](fnd::Result<std::string> r) { result = std::move(r); });
    const double afterStop = captureTestNow();
    ASSERT_TRUE(clock.runUntil([&] { return result.has_value(); }, 60));
    ASSERT_TRUE(result->ok()) << result->error().localizedDescription();

    // The movie holds what the device captured between the start and the stop ...
    auto reader = media::VideoFrameReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().localizedDescription();
    auto end = (*reader)->frameAt(1e9);
    ASSERT_TRUE(end.ok());
    const double pictureSeconds = end->time + (*reader)->frameDuration();
    EXPECT_GE(pictureSeconds, beforeStop - afterStart - kCaptureTestSyncSlack);
    EXPECT_LE(pictureSeconds, afterStop - beforeStart + kCaptureTestSyncSlack);
    // ... and its sound ends with its pictures, the tone running up to the end.
    double rate = 0;
    std::vector<float> sound = soundOf(path, &rate);
    const double seconds = double(sound.size() / 2) / rate;
    EXPECT_NEAR(seconds, pictureSeconds, kCaptureTestSyncSlack);
    const int64_t nearEnd = int64_t((seconds - 0.4) * rate);
    ASSERT_GT(nearEnd, 0);
    EXPECT_GT(audio::testing::rms(sound.data() + nearEnd * 2, 2, 0, int64_t(rate / 4)), 0.05);
    clock.runUntilIdle();
    EXPECT_EQ(clock.nextDeadline(), dispatch::kForever);
}

TEST_F(CaptureSessionTest, ARecordingStoppedJustBeforeTheCameraIsStillFinished) {
    auto session = open(captureTestDevice(kCaptureTestPictures, {kCaptureTestTone}));
    ASSERT_TRUE(session);
    const std::string path = dir.file("last.mp4");
    ASSERT_TRUE(session->startRecording(path).ok());
    ASSERT_TRUE(clock.runUntil([&] { return session->recordedDuration() >= 0.3; }, 60));
    std::optional<fnd::Result<std::string>> result;
    session->stopRecording([&](fnd::Result<std::string> r) { result = std::move(r); });
    session->stop();  // before the pictures up to the stop may have come
    ASSERT_TRUE(clock.runUntil([&] { return result.has_value(); }, 60));
    ASSERT_TRUE(result->ok()) << result->error().localizedDescription();
    auto reader = media::VideoFrameReader::open(path);
    ASSERT_TRUE(reader.ok()) << reader.error().localizedDescription();
    auto end = (*reader)->frameAt(1e9);
    ASSERT_TRUE(end.ok());
    double rate = 0;
    std::vector<float> sound = soundOf(path, &rate);
    EXPECT_NEAR(double(sound.size() / 2) / rate, end->time + (*reader)->frameDuration(), kCaptureTestSyncSlack);
    // The wait for the stop's last pictures is over: nothing is left set up for later.
    clock.runUntilIdle();
    EXPECT_EQ(clock.nextDeadline(), dispatch::kForever);
}

TEST_F(CaptureSessionTest, WithoutAMicrophoneTheSoundIsSilenceAsLongAsThePictures) {
    auto session = open(captureTestDevice(kCaptureTestPictures, {kCaptureTestNoInput}));
    ASSERT_TRUE(session);
    const std::string path = dir.file("silent.mp4");
    ASSERT_TRUE(session->startRecording(path).ok());
    EXPECT_FALSE(session->recordsSound());
    ASSERT_TRUE(clock.runUntil([&] { return session->recordedDuration() >= 0.6; }, 60));
    fnd::Result<std::string> movie = finish(*session);
    ASSERT_TRUE(movie.ok()) << movie.error().localizedDescription();
    double rate = 0;
    std::vector<float> sound = soundOf(path, &rate);
    ASSERT_FALSE(sound.empty());
    EXPECT_LT(audio::testing::rms(sound.data(), 2, 0, int64_t(sound.size() / 2)), 1e-4);
    auto reader = media::VideoFrameReader::open(path);
    ASSERT_TRUE(reader.ok());
    auto end = (*reader)->frameAt(1e9);
    ASSERT_TRUE(end.ok());
    EXPECT_NEAR(double(sound.size() / 2) / rate, end->time + (*reader)->frameDuration(), kCaptureTestSyncSlack);
}

TEST_F(CaptureSessionTest, ACameraThatStopsKeepsWhatWasRecorded) {
    // A source that ends after two seconds: the device going away in the middle of a take.
    auto session =
        open(captureTestDevice({"lavfi", "testsrc2=size=160x120:rate=25:duration=2,realtime"}, {}));
    ASSERT_TRUE(session);
    std::vector<std::string> failures;
    session->setFailureHandler([&](const fnd::Error& e) { failures.push_back(e.localizedDescription()); });
    const std::string path = dir.file("cut.mp4");
    ASSERT_TRUE(session->startRecording(path).ok());
    ASSERT_TRUE(clock.runUntil([&] { return !failures.empty(); }, 60));
    clock.runUntilIdle();
    EXPECT_EQ(failures.size(), 1u);
    const double recorded = session->recordedDuration();
    EXPECT_GT(recorded, 0);
    EXPECT_LE(recorded, 2.0 + 1e-9);
    EXPECT_FALSE(session->startRecording(dir.file("more.mp4")).ok());  // (still recording)
    fnd::Result<std::string> movie = finish(*session);
    ASSERT_TRUE(movie.ok()) << movie.error().localizedDescription();
    auto reader = media::VideoFrameReader::open(path);
    ASSERT_TRUE(reader.ok());
    auto end = (*reader)->frameAt(1e9);
    ASSERT_TRUE(end.ok());
    EXPECT_NEAR(end->time + (*reader)->frameDuration(), recorded, 1e-6);
    // A camera that stopped records no more.
    auto again = session->startRecording(dir.file("more.mp4"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().code(), int64_t(CaptureError::DeviceLost));
    EXPECT_FALSE(fs::exists(dir.file("more.mp4")));
}

TEST_F(CaptureSessionTest, DevicesThatGiveNoPicturesDoNotOpen) {
    struct Case {
        CaptureInput video;
        CaptureError error;
    };
    const Case cases[] = {
        {{"video4linux2", "/dev/lk-no-such-camera"}, CaptureError::CannotOpen},
        {{"no-such-input-device", "x"}, CaptureError::CannotOpen},
        {kCaptureTestNoInput, CaptureError::CannotOpen},
        {{"lavfi", "anullsrc"}, CaptureError::NoPictures},  // sound only
    };
    for (const Case& c : cases) {
        auto session = CaptureSession::open(captureTestDevice(c.video, {}));
        ASSERT_FALSE(session.ok()) << c.video.url;
        EXPECT_EQ(session.error().domain(), media::kCaptureErrorDomain);
        EXPECT_EQ(session.error().code(), int64_t(c.error)) << c.video.url;
    }
}

TEST_F(CaptureSessionTest, NothingToStopAndARecordingDroppedUnfinished) {
    auto session = open(captureTestDevice(kCaptureTestPictures, {kCaptureTestTone}));
    ASSERT_TRUE(session);
    fnd::Result<std::string> none = finish(*session);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().code(), int64_t(CaptureError::NotRecording));

    // Stopped before a single picture came: nothing is kept.
    const std::string empty = dir.file("empty.mp4");
    ASSERT_TRUE(session->startRecording(empty).ok());
    std::optional<fnd::Result<std::string>> result;
    session->stopRecording([&](fnd::Result<std::string> r) { result = std::move(r); });
    ASSERT_TRUE(clock.runUntil([&] { return result.has_value(); }, 60));
    if (!result->ok()) {
        EXPECT_EQ(result->error().code(), int64_t(CaptureError::NoPictures));
        EXPECT_FALSE(fs::exists(empty));
    } else {
        fs::remove(empty);  // a picture came between the two calls
    }

    // Stopping the camera in the middle of a take drops the take and its file.
    const std::string path = dir.file("dropped.mp4");
    ASSERT_TRUE(session->startRecording(path).ok());
    ASSERT_TRUE(clock.runUntil([&] { return session->recordedDuration() > 0.2; }, 60));
    session->stop();
    EXPECT_FALSE(session->isRecording());
    EXPECT_FALSE(fs::exists(path));
    session->stop();  // again: nothing more happens
    session.reset();
    clock.runUntilIdle();
}
