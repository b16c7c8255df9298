#pragma once
// VZAScratchDatabaseTest — a fixture for tests that need a real measurement database: each test
// gets one in a folder of its own, closed and removed afterwards. Fixtures that add their
// own set-up call these SetUp/TearDown first/last.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <filesystem>

#include "analytics/store/VZADatabase.h"
#include "platform/foundation/FileManager.h"

class VZAScratchDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (std::filesystem::temp_directory_path() / "vza-database-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        root_ = templ;
        db_ = VZADatabase::createAtPath(root_ + "/m.sql", nullptr, nullptr);
        ASSERT_TRUE(db_);
    }
    void TearDown() override {
        db_.reset();
        (void)fnd::FileManager::defaultManager().removeItem(root_);
    }
    std::string root_;
    std::unique_ptr<VZADatabase> db_;
};
