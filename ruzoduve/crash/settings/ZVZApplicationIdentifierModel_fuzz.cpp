// Fuzz target: executables (ELF, thin and universal Mach-O) as the application identity
// model reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ruzoduve/crash/settings/ZVZApplicationIdentifierModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto model = ZVZApplicationIdentifierModel::initWithExecutableBytes(data, size);
    if (model) {
        if (model->buildInstanceID().size() != 40) abort();
        for (const auto& [architecture, uuid] : model->architectureUUIDMap())
            if (uuid.size() != 32) abort();
        (void)model->builtSDKString();
    }
    return 0;
}
