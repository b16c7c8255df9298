#pragma once
// For the crash tests: an earlier run's report folder holding one recorded error, so that
// the next start finds a report worth sending and nothing to symbolicate.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ruzoduve/crash/ZVZFileManager.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"

inline void ZVZWriteEarlierReport(const std::string& id) {
    ZVZFileManager files;
    ASSERT_TRUE(files.createReportDirectories());
    const auto folder = std::filesystem::path(files.activePath()) / id;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / kZVZMetadataFile)
        << R"({"identity":{"session_id":")" << id << R"(","started_at":1700000000}})"
        << "\n"
        << R"({"host":{"platform":"ios"}})"
        << "\n";
    std::ofstream(folder / "errors_a.zvzrecord") << R"({"error":{"domain":"64"}})"
                                                 << "\n";
}
