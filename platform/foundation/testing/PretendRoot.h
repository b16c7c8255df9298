#pragma once
// A test fixture holding a pretend file-system root: a fresh folder under the temporary
// folder into which a test writes the system files a reader under test looks at; removed
// with everything in it when the test ends.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

namespace fndtest {

class PretendRoot : public ::testing::Test {
  protected:
    // `prefix` names the folder ("<tmp>/<prefix>-XXXXXX").
    explicit PretendRoot(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix_ + "-XXXXXX")).string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        ASSERT_NE(::mkdtemp(name.data()), nullptr);
        root = name.data();
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // Writes `content` to `relative` under the root, making its folders.
    void write(const std::string& relative, const std::string& content) {
        std::filesystem::path p = std::filesystem::path(root) / relative;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
    }
    std::string root;

  private:
    std::string prefix_;
};

}  // namespace fndtest
