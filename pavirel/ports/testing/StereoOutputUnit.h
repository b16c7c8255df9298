#pragma once
// Test helper: an initialised output unit (stereo float at 44.1 kHz in and out) that pulls
// its input from `proc` — the unit a port's render paths tap in the tests.

#include <memory>

#include "pavirel/util/PVAudioBufferList.h"
#include "platform/audio/Component.h"
#include "platform/audio/OutputUnit.h"

namespace pvtest {

inline std::shared_ptr<audio::OutputUnit> makeStereoOutputUnit(audio::RenderProc proc, void* ref) {
    audio::ComponentDescription d{audio::component::typeOutput, audio::component::subtypeRemoteIO,
                                  audio::component::manufacturerSystem};
    std::shared_ptr<audio::Unit> u;
    audio::Component::find(d)->newInstance(&u);
    auto out = std::dynamic_pointer_cast<audio::OutputUnit>(u);
    const auto f = PVAudioStreamFormatStereoFloat(44100);
    out->setStreamFormat(audio::Scope::Input, 0, f);
    out->setStreamFormat(audio::Scope::Output, 0, f);
    out->setRenderCallback(audio::Scope::Input, 0, {proc, ref});
    out->initialize();
    return out;
}

}  // namespace pvtest
