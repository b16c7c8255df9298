#pragma once
// ZVZSerializeSymbolicatedFramesOperation — writes the frames as a ".symbolicated" record
// file: one line {"threads":[[{frame},…],…]} with, per frame, "symbol" (or null),
// "raw_symbol" unless it equals the symbol (null when there is none), "offset" and
// "library" (or null). The file is created or truncated; a file that cannot be created logs
// "Failed to create output file" and nothing is written.
#include <string>

#include "ruzoduve/crash/symbolication/ZVZThreadArrayOperation.h"

class ZVZSerializeSymbolicatedFramesOperation : public ZVZThreadArrayOperation {
  public:
    ZVZSerializeSymbolicatedFramesOperation(std::shared_ptr<ZVZThreadArray> threadArray,
                                            std::string outputPath)
        : ZVZThreadArrayOperation(std::move(threadArray)), outputPath_(std::move(outputPath)) {}
    const std::string& outputPath() const { return outputPath_; }
    void main() override;

  private:
    std::string outputPath_;
};
