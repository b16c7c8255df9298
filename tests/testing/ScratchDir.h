#pragma once
// A fresh folder under /tmp for one test, removed with everything in it when the test ends,
// however it ends (a failed ASSERT returns early).

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace lktest {

class ScratchDir {
public:
    // `prefix` names the folder ("/tmp/<prefix>-XXXXXX"); made() says whether it was made.
    explicit ScratchDir(const std::string& prefix) {
        std::string pattern = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool made() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace lktest
