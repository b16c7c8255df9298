#include "platform/foundation/LazyLibrary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

using LazyLibraryTestMath = double (*)(double);

// libm is a real library to load (the process has it already; loading it again is what a
// second set that shares a library does).
TEST(LazyLibraryTest, LoadFillsEverySlotOnceFromAnyNumberOfThreads) {
    static const char* const names[] = {"libm.so.6"};
    void* cosSlot = nullptr;
    void* sqrtSlot = nullptr;
    const fnd::LazyLibrary::Function functions[] = {{&cosSlot, "cos"}, {&sqrtSlot, "sqrt"}};
    fnd::LazyLibrary library("libm", names, functions);
    EXPECT_FALSE(library.loaded());

    std::vector<std::thread> threads;
    std::vector<int> sawBoth(8, 0);
    for (size_t i = 0; i < sawBoth.size(); ++i)
        threads.emplace_back([&, i] {
            library.load();
            // Once load() returns, every slot is filled.
            sawBoth[i] = __atomic_load_n(&cosSlot, __ATOMIC_ACQUIRE) && __atomic_load_n(&sqrtSlot, __ATOMIC_ACQUIRE);
        });
    for (auto& t : threads) t.join();
    for (int saw : sawBoth) EXPECT_TRUE(saw);
    EXPECT_TRUE(library.loaded());
    EXPECT_DOUBLE_EQ(reinterpret_cast<LazyLibraryTestMath>(cosSlot)(0.0), 1.0);
    EXPECT_DOUBLE_EQ(reinterpret_cast<LazyLibraryTestMath>(sqrtSlot)(2.25), 1.5);

    // A later load changes nothing.
    void* const loadedCos = cosSlot;
    library.load();
    EXPECT_EQ(cosSlot, loadedCos);
}

struct LazyLibraryTestFailure {
    const char* label;
    const char* soname;
    const char* function;
    const char* message;  // regular expression on standard error
};

void lazyLibraryTestLoad(const char* soname, const char* function) {
    const char* const names[] = {soname};
    void* slot = nullptr;
    const fnd::LazyLibrary::Function functions[] = {{&slot, function}};
    fnd::LazyLibrary library("Testset", names, functions);
    library.load();
}

// A set that cannot be loaded ends the process with a message naming it, before any slot
// is touched.
TEST(LazyLibraryTest, MissingLibraryOrFunctionEndsTheProcessWithAMessage) {
    const LazyLibraryTestFailure cases[] = {
        {"missing library", "liblarkspan-no-such-library.so.1", "cos",
         "larkspan: cannot load Testset: liblarkspan-no-such-library\\.so\\.1"},
        {"missing function", "libm.so.6", "larkspan_no_such_function",
         "larkspan: Testset lacks a function the player calls: larkspan_no_such_function"},
    };
    const std::string savedStyle = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_DEATH(lazyLibraryTestLoad(c.soname, c.function), c.message);
    }
    GTEST_FLAG_SET(death_test_style, savedStyle);
}

}  // namespace
