// The symbolicator parses two record files a crashed run left behind: the binary-images
// record and a crash record's threads. Any bytes must give a sorted image list and a thread
// array whose every frame resolves, demangles and serializes without harm.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/symbolication/ZVZDemangleOperation.h"
#include "ruzoduve/crash/symbolication/ZVZProcessReportOperation.h"
#include "ruzoduve/crash/symbolication/ZVZSerializeSymbolicatedFramesOperation.h"
#include "ruzoduve/crash/symbolication/ZVZSymbolicationOperation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fnd::Array lines =
        ZVZFileParseSections(std::string_view(reinterpret_cast<const char*>(data), size));
    ZVZSymbolResolver resolver;
    resolver.loadBinaryImagesFromSections(lines);
    const auto& images = resolver.binaryImages();
    for (size_t i = 1; i < images.size(); ++i)
        if (images[i - 1].base > images[i].base) std::abort();

    auto threads = ZVZProcessReportOperation::threadArrayFromSections(lines);
    if (!threads) return 0;
    ZVZSymbolicationOperation(threads, resolver).start();
    ZVZDemangleOperation(threads).start();
    static const std::string output = "/tmp/zvz-symbolication-fuzz-" + std::to_string(getpid());
    ZVZSerializeSymbolicatedFramesOperation(threads, output).start();
    auto back = ZVZFileReadSections(output.c_str(), false);
    if (!back || back->size() != 1 || (*back)[0]["threads"].count() != threads->size()) std::abort();
    return 0;
}
