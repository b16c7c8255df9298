/*
 * Checks that libcurl is loaded only when one of its functions is first called. Calls routed
 * through the lazy entries, variadic ones included, must reach libcurl with their arguments
 * intact.
 */
#include "platform/net/CurlLibrary.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Checks, independently of loaded(), whether a libcurl.so mapping appears in this process's
// /proc/self/maps.
bool curlLibraryTestMapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libcurl.so") != std::string::npos) return true;
    return false;
}

// A fresh process for the case (the library, once loaded, stays for the process's life).
TEST(CurlLibraryTest, NothingIsLoadedUntilTheFirstCallThenCallsAnswerVariadicOnesToo) {
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style re-executes the test binary for the child, so the child starts without
    // libcurl whatever the parent loaded; the flag is restored afterwards.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool fine = !net::CurlLibrary::loaded() && !curlLibraryTestMapped();
            const char* text = curl_easy_strerror(CURLE_COULDNT_CONNECT);
            fine = fine && text && std::strcmp(text, "Couldn't connect to server") == 0;
            fine = fine && net::CurlLibrary::loaded() && curlLibraryTestMapped();
            CURL* easy = curl_easy_init();
            fine = fine && easy;
            // Variadic: the option's value travels in the third argument register.
            fine = fine && curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/") == CURLE_OK;
            char* url = nullptr;
            fine = fine && curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url &&
                   std::strcmp(url, "http://127.0.0.1:1/") == 0;
            curl_easy_cleanup(easy);
            std::_Exit(fine ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, savedStyle);
}

}  // namespace
