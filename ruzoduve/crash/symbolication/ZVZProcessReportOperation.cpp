/*
 * Symbolicates the crash files of one report. main loads the binary images once into the shared
 * resolver. For each crash file present, it reads the thread stacks into a ZVZThreadArray and runs
 * symbolication, demangling and serialization over that one array. The result is written beside
 * the file under a ".symbolicated" suffix.
 */
#include "ruzoduve/crash/symbolication/ZVZProcessReportOperation.h"

#include "platform/foundation/FileManager.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/symbolication/ZVZDemangleOperation.h"
#include "ruzoduve/crash/symbolication/ZVZSerializeSymbolicatedFramesOperation.h"
#include "ruzoduve/crash/symbolication/ZVZSymbolicationOperation.h"

void ZVZProcessReportOperation::main() {
    if (!report_ || !symbolResolver_) return;
    // Without the binary images no address can be resolved, so no file is touched.
    if (!symbolResolver_->loadBinaryImagesFromFile(binaryImagePath())) return;
    for (const auto& name : ZVZInternalReport::crashFileNames()) {
        const std::string path = report_->pathForContentFile(name);
        // Most reports hold one crash record or none: the others are skipped quietly.
        if (!fnd::FileManager::defaultManager().fileExists(path)) continue;
        symbolicateFile(path, *symbolResolver_);
    }
}

std::shared_ptr<ZVZThreadArray> ZVZProcessReportOperation::threadArrayFromFile(const std::string& path) {
    auto lines = ZVZFileReadSections(path.c_str(), false);
    if (!lines) return nullptr;
    return threadArrayFromSections(*lines);
}

std::shared_ptr<ZVZThreadArray> ZVZProcessReportOperation::threadArrayFromSections(const fnd::Array& lines) {
    const fnd::Value* threads = nullptr;
    for (const auto& line : lines) {
        // Only the first section with a "threads" key is used; any later ones are ignored.
        if (line.isDictionary() && line.dictionary().contains("threads")) {
            threads = &line["threads"];
            break;
        }
    }
    if (!threads) return nullptr;
    auto result = std::make_shared<ZVZThreadArray>();
    for (const auto& thread : threads->array()) {
        std::vector<RUZStackFrame> frames;
        for (const auto& address : thread["stacktrace"].array()) {
            // Non-numeric entries are skipped. A thread with none still gets an empty frame list,
            // so thread positions match the file.
            if (!address.isNumber()) continue;
            frames.push_back(RUZStackFrame::stackFrameWithAddress(address.unsignedValue()));
        }
        result->push_back(std::move(frames));
    }
    return result;
}

bool ZVZProcessReportOperation::symbolicateFile(const std::string& path, ZVZSymbolResolver& resolver) {
    auto threadArray = threadArrayFromFile(path);
    if (!threadArray) return false;
    ZVZSymbolicationOperation symbolication(threadArray, resolver);
    ZVZDemangleOperation demangle(threadArray);
    ZVZSerializeSymbolicatedFramesOperation serialize(threadArray, path + ".symbolicated");
    // All three operations share one thread array and are started in this order, so demangling
    // follows symbol lookup and serialization comes last.
    symbolication.start();
    demangle.start();
    serialize.start();
    return true;
}
