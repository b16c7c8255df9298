#pragma once
// Test fixture: a crash reporter context over a scratch report directory (debug logging on),
// whose user log lines a case reads back, and a check of the SDK's own log.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Log.h"
#include "ruzoduve/core/RUZLogger.h"
#include "ruzoduve/crash/capture/CrashTestSupport.h"
#include "ruzoduve/crash/capture/ZVZContext.h"
#include "ruzoduve/crash/support/ZVZFileReader.h"
#include "ruzoduve/crash/capture/ZVZRecordFileNames.h"
#include "ruzoduve/utilities/VDULogger.h"

class ZVZLoggingContextTest : public ::testing::Test {
  protected:
    // `tag` names the scratch directory.
    explicit ZVZLoggingContextTest(const char* tag) : tag_(tag) {}

    void SetUp() override {
        RUZSetLoggerLevel(VDULoggerLevelDebug);
        dir_ = zvz_test::makeScratchDirectory(tag_);
        ZVZContextInitData data;
        data.rootPath = dir_.string();
        data.previouslyCrashedFileRootPath = dir_.string();
        data.errorsEnabled = true;
        data.maxCustomExceptions = 8;
        data.maxLogSize = 64000;
        data.maxKeyValues = 64;
        ASSERT_TRUE(ZVZContextInitializeWithData(data));
        // The context marks itself initialized from a queue of its own.
        ASSERT_TRUE(zvz_test::waitUntilContextInitialized());
    }
    void TearDown() override {
        VDULoggerWaitForWrites();
        RUZSetLoggerLevel(VDULoggerLevelNotice);
        std::filesystem::remove_all(dir_);
    }
    // The user log's messages, once the logging queue has written them.
    std::vector<std::string> logLines() {
        ZVZContextLoggingQueue().sync([] {});
        std::vector<std::string> out;
        auto read = ZVZFileReadSections((dir_ / kZVZLogAFile).c_str(), false);
        if (read)
            for (const auto& line : *read)
                if (auto text = ZVZFileHexDecodeString(line["log"]["msg"].string())) out.push_back(*text);
        return out;
    }
    // Whether the SDK's log (as `capture` took it, once written) holds `text`.
    bool logged(const fnd::LogCapture& capture, const std::string& text) {
        VDULoggerWaitForWrites();
        return capture.contains(text);
    }

    std::filesystem::path dir_;

  private:
    const char* tag_;
};
