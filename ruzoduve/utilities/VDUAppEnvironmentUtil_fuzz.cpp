// Executable headers: the load-command walk must stay inside the bytes it is given.
#include <cstddef>
#include <cstdint>

#include "ruzoduve/utilities/VDUAppEnvironmentUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)VDUAppEnvironmentUtil::isMachOExecutableEncrypted(std::span<const uint8_t>(data, size));
    return 0;
}
