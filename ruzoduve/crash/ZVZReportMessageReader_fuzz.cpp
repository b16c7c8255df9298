// Crash report messages arrive at the collector from the network: any bytes must decode or
// be refused without harm, and what decodes holds no more bytes than arrived.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ruzoduve/crash/ZVZReportMessageReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string error;
    auto report = ZVZReportMessageReader::decode(data, size, &error, 1 << 20);
    if (!report) {
        if (error.empty()) std::abort();
        return 0;
    }
    size_t total = report->sdkVersion.size() + report->zavAppID.size() + report->installationUUID.size() +
                   report->buildVersion.size() + report->displayVersion.size();
    for (const auto& file : report->files) total += file.name.size() + file.contents.size();
    if (total > size) std::abort();  // nothing is made up beyond the input
    return 0;
}
