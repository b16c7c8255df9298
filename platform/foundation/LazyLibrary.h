#pragma once
// A set of shared libraries loaded on the first call of one of their functions rather than
// at process start. The program's calls bind to entries of the functions' own names
// (LazyEntries.h), each jumping through a slot; the first call of any of them comes here,
// which loads every library of the set once and points every slot at the real function.
//
// What a caller may rely on:
//   - load() is idempotent and safe from any thread; concurrent first calls wait for the
//     one loading, and every slot is filled (release store) before loaded() reads true;
//   - the libraries are never unloaded;
//   - a library that cannot be loaded, or a listed function none of them has, ends the
//     process with "larkspan: cannot load <what>: <reason>" or "larkspan: <what> lacks a
//     function the player calls: <name>", as a missing library at start would have;
//   - an object is constant-initialised, so a first call from a static initialiser finds it
//     ready.
//
// Under the sanitizers a program that links this also carries the runtime's default options
// (LazyLibrary.cpp): the runtime of the clang this project builds with guesses the bounds of
// a run-time-loaded library's thread-local block from the two words before it when the
// block starts 16 bytes past a page boundary, which is where the C library's allocation
// often puts it; it then read the allocator's chunk header as bounds, and the leak checker
// crashed in its exit check scanning them.

#include <atomic>
#include <cstddef>
#include <mutex>

namespace fnd {

class LazyLibrary {
public:
    // One listed function: the slot its entry jumps through and the function's name.
    struct Function {
        void** slot;
        const char* name;
    };

    // `what` names the set in messages ("FFmpeg"). `sonames` are loaded in order (each after
    // the ones it needs), each function is looked up from the last loaded to the first.
    template <size_t SonameCount, size_t FunctionCount>
    constexpr LazyLibrary(const char* what, const char* const (&sonames)[SonameCount],
                          const Function (&functions)[FunctionCount])
        : what_(what),
          sonames_(sonames),
          sonameCount_(SonameCount),
          functions_(functions),
          functionCount_(FunctionCount) {}

    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Whether the set is loaded in this process.
    bool loaded() const { return loaded_.load(std::memory_order_acquire); }
    // Loads it now (see above).
    void load();

private:
    const char* what_;
    const char* const* sonames_;
    size_t sonameCount_;
    const Function* functions_;
    size_t functionCount_;
    std::mutex mutex_;
    std::atomic<bool> loaded_{false};
};

}  // namespace fnd
