/*
 * Chooses which output and capture drivers newly started units get. A replaceable factory for each
 * kind, both guarded by one mutex, takes precedence. Without an output factory, an environment
 * variable equal to "manual" selects the manual driver and anything else selects SDL. Without a
 * capture factory, capture follows output: it builds the output driver that would be chosen and
 * picks manual capture only when that driver's name is "manual".
 */
#include "platform/audio/OutputDriver.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/audio/CaptureDriver.h"
#include "platform/audio/ManualCaptureDriver.h"
#include "platform/audio/ManualDriver.h"
#include "platform/audio/SdlCaptureDriver.h"
#include "platform/audio/SdlOutputDriver.h"

namespace audio {

namespace {
// One mutex serialises setting and calling both factories, so a factory swap never races a make
// call.
std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
OutputDriverFactory& factory() {
    // Allocated once and never deleted, so no destructor runs for it at process exit.
    static OutputDriverFactory& f = *new OutputDriverFactory;
    return f;
}
CaptureDriverFactory& captureFactory() {
    static CaptureDriverFactory& f = *new CaptureDriverFactory;
    return f;
}
}  // namespace

void setOutputDriverFactory(OutputDriverFactory f) {
    std::lock_guard<std::mutex> guard(factoryMutex());
    factory() = std::move(f);
}

std::unique_ptr<OutputDriver> makeOutputDriver() {
    {
        std::lock_guard<std::mutex> guard(factoryMutex());
        // The factory runs while the mutex is held, so it must not call the setters or makers in
        // this file.
        if (factory()) return factory()();
    }
    // The comparison is exact: an unset variable, "sdl" or any other value falls through to SDL.
    const char* env = std::getenv("LARKSPAN_AUDIO_DRIVER");
    if (env && std::strcmp(env, "manual") == 0) return std::make_unique<ManualDriver>();
    return std::make_unique<SdlOutputDriver>();
}

void setCaptureDriverFactory(CaptureDriverFactory f) {
    std::lock_guard<std::mutex> guard(factoryMutex());
    captureFactory() = std::move(f);
}

std::unique_ptr<CaptureDriver> makeCaptureDriver() {
    {
        std::lock_guard<std::mutex> guard(factoryMutex());
        if (captureFactory()) return captureFactory()();
    }
    // Input comes from where output goes: a process on manual output captures manually.
    auto output = makeOutputDriver();
    // The output driver is built only to read its name and is destroyed on return; an installed
    // output factory therefore decides the capture kind too.
    if (output && std::strcmp(output->name(), "manual") == 0) return std::make_unique<ManualCaptureDriver>();
    return std::make_unique<SdlCaptureDriver>();
}

}  // namespace audio
