#include "app/views/Theme.h"

#include "platform/foundation/Bundle.h"

const std::array<std::string, 5>& AudioModeNames() {
    static const std::array<std::string, 5> names = [] {
        const fnd::Bundle& bundle = fnd::Bundle::main();
        const char* keys[5] = {"AUDIO_MODE_STEREO", "AUDIO_MODE_MONO_LEFT", "AUDIO_MODE_MONO_RIGHT",
                               "AUDIO_MODE_LEFT_MINUS_RIGHT", "AUDIO_MODE_MONO"};
        std::array<std::string, 5> out;
        for (int i = 0; i < 5; ++i) {
            // An empty default: a missing name reads as the key, never as blank.
            out[i] = bundle.localizedString(keys[i], "");
        }
        return out;
    }();
    return names;
}
