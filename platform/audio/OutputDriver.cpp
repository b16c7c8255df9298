#include "platform/audio/OutputDriver.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/audio/ManualDriver.h"
#include "platform/audio/SdlOutputDriver.h"

namespace audio {

namespace {
std::mutex& factoryMutex() {
    static std::mutex m;
    return m;
}
OutputDriverFactory& factory() {
    static OutputDriverFactory f;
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
        if (factory()) return factory()();
    }
    const char* env = std::getenv("LARKSPAN_AUDIO_DRIVER");
    if (env && std::strcmp(env, "manual") == 0) return std::make_unique<ManualDriver>();
    return std::make_unique<SdlOutputDriver>();
}

}  // namespace audio
