#pragma once
// VZAScratchDatabaseTest — a fixture for tests that need a real measurement database: each test
// gets one in a folder of its own, closed and removed afterwards. Fixtures that add their
// own set-up call these SetUp/TearDown first/last.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "analytics/store/VZADatabase.h"
#include "platform/foundation/FileManager.h"

class VZAScratchDatabaseTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/vza-database-XXXXXX";
        ASSERT_NE(::mkdtemp(templ), nullptr);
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
