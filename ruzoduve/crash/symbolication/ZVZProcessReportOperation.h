#pragma once
// ZVZProcessReportOperation — symbolicates one report folder on the device: reads the images
// the crashed process had loaded, and for each crash record ("exception", "mach_exception",
// "signal", in this order) writes the named frames of its threads beside it as
// "<record>.symbolicated". Runs on the caller's thread (start()).
//
// What a caller may rely on:
// - Without a readable binary-images record nothing is written (the report goes out
//   unsymbolicated); a crash record without threads gets no ".symbolicated" file.
// - Frames that cannot be named are still written, with null names.
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"
#include "ruzoduve/crash/ZVZInternalReport.h"
#include "ruzoduve/crash/symbolication/ZVZSymbolResolver.h"
#include "ruzoduve/crash/symbolication/ZVZThreadArrayOperation.h"

class ZVZProcessReportOperation {
  public:
    ZVZProcessReportOperation(std::shared_ptr<ZVZInternalReport> report,
                              std::shared_ptr<ZVZSymbolResolver> resolver)
        : symbolResolver_(std::move(resolver)), report_(std::move(report)) {}

    const std::shared_ptr<ZVZSymbolResolver>& symbolResolver() const { return symbolResolver_; }
    const std::shared_ptr<ZVZInternalReport>& report() const { return report_; }

    void start() { main(); }
    void main();

    std::string binaryImagePath() const { return report_ ? report_->binaryImagePath() : std::string(); }
    // The frames of a crash record's first "threads" line; null when it has none.
    static std::shared_ptr<ZVZThreadArray> threadArrayFromFile(const std::string& path);
    // The same from the record's parsed lines.
    static std::shared_ptr<ZVZThreadArray> threadArrayFromSections(const fnd::Array& lines);
    static bool symbolicateFile(const std::string& path, ZVZSymbolResolver& resolver);

  private:
    std::shared_ptr<ZVZSymbolResolver> symbolResolver_;
    std::shared_ptr<ZVZInternalReport> report_;
};
