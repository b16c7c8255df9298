# lk_library(NAME <target> [DEPS <targets...>] [PKGS <pkg-config modules...>]
#            [TEST_DEPS <targets...>])
# Builds every *.cpp below the calling directory (tests excluded) into one static
# library, and every *_test.cpp into <target>_tests, registered with CTest.
#
# Compile cost: every target is a unity build in batches (CMAKE_UNITY_BUILD, set in the
# top-level CMakeLists.txt), so file-local names (anonymous namespaces, static functions)
# must be unique within a library (batches shift as files are added; configure with
# -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 to compile each library as one batch and see every
# clash at once); a file that truly cannot share a batch sets SKIP_UNITY_BUILD_INCLUSION.
# With -DLK_PCH=ON the standard library headers (and, for test programs, gtest and gmock)
# come precompiled.
#
# Test programs of the threaded code (those with test sources that LK_TSAN_DIRS names)
# carry the CTest label "tsan" and are built by the target lk_tsan_tests (under
# -DLK_SANITIZE=thread from those sources only); every fuzz target is built by
# lk_fuzz_targets and listed with its seed corpus in fuzz-targets.txt (see lk_fuzz_program).
function(lk_library)
  cmake_parse_arguments(LK "" "NAME" "DEPS;PKGS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB_RECURSE fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM srcs ${fuzzers})
  endif()
  if(NOT srcs)
    # A library whose sources have not arrived yet still links.
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${LK_NAME}_empty.cpp)
    file(WRITE ${srcs} "// no sources yet\n")
  endif()
  add_library(${LK_NAME} STATIC ${srcs})
  lk_unity_exclusions("${srcs}")
  target_include_directories(${LK_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${LK_NAME} PUBLIC ${LK_DEPS} Threads::Threads)
  foreach(pkg ${LK_PKGS})
    string(MAKE_C_IDENTIFIER ${pkg} id)
    pkg_check_modules(PKG_${id} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${LK_NAME} PUBLIC PkgConfig::PKG_${id})
  endforeach()
  target_compile_definitions(${LK_NAME} PUBLIC
    LK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    LK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(LK_SANITIZE)
    # (After the directory's LK_SANITIZE_OPT, so this one holds.)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    if(rel IN_LIST LK_SANITIZE_O1_DIRS)
      target_compile_options(${LK_NAME} PRIVATE -O1)
    endif()
  endif()
  lk_precompile(${LK_NAME} CXX_HEADERS)
  set_property(GLOBAL APPEND PROPERTY LK_PRECOMPILED_TARGETS ${LK_NAME})
  if(tests AND LK_SANITIZE STREQUAL "thread")
    # The ThreadSanitizer build runs only the tests of the threaded code: the test program
    # is made of the test sources LK_TSAN_DIRS names (and has none when it names none).
    lk_tsan_sources("${tests}" tests)
  endif()
  if(tests)
    add_executable(${LK_NAME}_tests ${tests} ${PROJECT_SOURCE_DIR}/tests/support/TestEnvironment.cpp)
    lk_unity_exclusions("${tests}")
    target_link_libraries(${LK_NAME}_tests PRIVATE ${LK_NAME} ${LK_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    lk_precompile(${LK_NAME}_tests TEST_HEADERS)
    lk_add_tests(${LK_NAME}_tests)
  endif()
  lk_fuzz_program(${LK_NAME} SOURCES ${fuzzers} DEPS ${LK_NAME})
endfunction()

# Sources that include the X11 headers (directly or through SDL_syswm.h) compile on
# their own: those headers define macros such as Status, Bool, None and Success that would
# break every file after them in a unity batch.
function(lk_unity_exclusions srcs)
  foreach(src ${srcs})
    file(STRINGS ${src} hits REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](X11/|SDL_syswm\\.h)")
    if(hits)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# lk_tsan_sources(<sources> <out>): those of the sources (absolute, or relative to the
# calling directory) that LK_TSAN_DIRS names: a test source file by its path from the
# project root, or any directory above it.
function(lk_tsan_sources srcs out)
  set(found)
  foreach(src ${srcs})
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    foreach(entry ${LK_TSAN_DIRS})
      if(rel STREQUAL entry OR rel MATCHES "^${entry}/")
        list(APPEND found ${src})
        break()
      endif()
    endforeach()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# lk_add_tests(<gtest program>): registers its tests with CTest; a program with a source
# that LK_TSAN_DIRS names also joins the ThreadSanitizer step (label "tsan").
# With LK_CTEST_BATCH=program one CTest test, named after the program, runs all its tests
# in one process, shuffled with a seed it prints (every test must leave the process as it
# found it; GTEST_RANDOM_SEED=N repeats an order), and a sanitized program starts and
# checks for leaks once. With LK_CTEST_BATCH=suite (the default) the tests of one gtest
# suite run together in one process, at most LK_CTEST_BATCH_SIZE of them per CTest test
# (ctest -R Suite). With LK_CTEST_BATCH=test every test runs in a process of its own
# (ctest -R Suite.Test).
function(lk_add_tests target)
  target_link_options(${target} PRIVATE ${LK_TEST_LINK_OPTIONS})
  # No fuzzer ever runs a test program's code: it goes without their coverage
  # instrumentation even when CMAKE_CXX_FLAGS asks for it everywhere.
  target_compile_options(${target} PRIVATE ${LK_TEST_COMPILE_OPTIONS}
    $<$<AND:$<COMPILE_LANGUAGE:C,CXX>,$<CXX_COMPILER_ID:Clang>>:-fno-sanitize=fuzzer-no-link>)
  set(labels)
  get_target_property(srcs ${target} SOURCES)
  lk_tsan_sources("${srcs}" threaded)
  if(threaded)
    set(labels tsan)
    set_property(GLOBAL APPEND PROPERTY LK_TSAN_TESTS ${target})
  endif()
  if(LK_CTEST_BATCH STREQUAL "test")
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 PROPERTIES LABELS "${labels}")
    return()
  endif()
  # The program's CTest tests, listed after each build of it. Under AddressSanitizer each
  # test process runs in a PID namespace of its own, so that the leak check at its exit
  # finds every live thread (see OwnPidNamespace.sh).
  set(launcher)
  if(LK_SANITIZE STREQUAL "address")
    set(launcher -D LAUNCHER=${PROJECT_SOURCE_DIR}/cmake/OwnPidNamespace.sh)
  endif()
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include ${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${target}> -D OUT=${suites}
            -D "LABELS=${labels}" -D WORKDIR=${CMAKE_CURRENT_BINARY_DIR} -D MODE=${LK_CTEST_BATCH}
            -D BATCH=${LK_CTEST_BATCH_SIZE} -D TIMEOUT=${LK_CTEST_PROGRAM_TIMEOUT} ${launcher}
            -P ${PROJECT_SOURCE_DIR}/cmake/SuiteTests.cmake
    BYPRODUCTS ${suites} VERBATIM)
  file(WRITE ${include}
    "if(EXISTS \"${suites}\")\n  include(\"${suites}\")\n"
    "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include})
endfunction()

# lk_fuzz_program(<program> SOURCES <*_fuzz.cpp...> DEPS <targets...>): the libFuzzer
# targets of one library, built only with clang and never run by CTest. They make one
# program, <program>_fuzzers, which runs the target its own name picks: each target is a
# link to it named <program>_<source name> (e.g. larkspan_platform_foundation_Json_fuzz), so a
# library's targets are linked once, not once each (a sanitized link of the whole tree
# costs seconds). The sources are compiled together as one unit, each under entry points
# of its own, so their file-local names must differ, as in a library's unity batches.
# scripts/fuzz runs each target from its seed corpus, the folder corpus/<source name>/
# beside the source (e.g. platform/foundation/corpus/Json_fuzz/). For coverage inside the
# libraries configure with -DLK_FUZZ_COVERAGE=ON.
function(lk_fuzz_program program)
  cmake_parse_arguments(LK "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT LK_SOURCES)
    return()
  endif()
  set(target ${program}_fuzzers)
  set(unit "// Generated by lk_fuzz_program: the fuzz targets of ${program}.\n")
  string(APPEND unit "#include <cstddef>\n#include <cstdint>\n#include <cstdio>\n#include <cstdlib>\n#include <cstring>\n")
  set(table "")
  set(links "")
  list(SORT LK_SOURCES)
  foreach(src ${LK_SOURCES})
    get_filename_component(name ${src} NAME_WE)
    get_filename_component(dir ${src} DIRECTORY)
    set(run lk_fuzz_run_${name})
    set(init lk_fuzz_init_${name})
    string(APPEND unit
      "extern \"C\" __attribute__((weak)) int ${init}(int*, char***);\n"
      "#define LLVMFuzzerTestOneInput ${run}\n#define LLVMFuzzerInitialize ${init}\n"
      "#include \"${src}\"\n#undef LLVMFuzzerTestOneInput\n#undef LLVMFuzzerInitialize\n")
    string(APPEND table "    {\"${program}_${name}\", ${run}, ${init}},\n")
    list(APPEND links ${program}_${name})
    set_property(GLOBAL APPEND PROPERTY LK_FUZZ_LINES
                 "$<TARGET_FILE_DIR:${target}>/${program}_${name}\t${dir}/corpus/${name}")
  endforeach()
  string(APPEND unit [=[
namespace {
struct LkFuzzTarget {
    const char* name;
    int (*run)(const uint8_t*, size_t);
    int (*init)(int*, char***);
};
const LkFuzzTarget kLkFuzzTargets[] = {
]=] "${table}" [=[};
const LkFuzzTarget* gLkFuzzTarget = nullptr;
}  // namespace

// The target is the one named by the link this program was started through.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    const char* path = (*argv)[0];
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    for (const auto& t : kLkFuzzTargets)
        if (std::strcmp(t.name, name) == 0) gLkFuzzTarget = &t;
    if (!gLkFuzzTarget) {
        std::fprintf(stderr, "%s: run it through the link of one of its fuzz targets:\n", name);
        for (const auto& t : kLkFuzzTargets) std::fprintf(stderr, "  %s\n", t.name);
        std::exit(2);
    }
    return gLkFuzzTarget->init ? gLkFuzzTarget->init(argc, argv) : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return gLkFuzzTarget->run(data, size);
}
]=])
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  # Copied only when it changes, so a reconfigure does not rebuild the program.
  file(WRITE ${generated}.in "${unit}")
  configure_file(${generated}.in ${generated} COPYONLY)
  add_executable(${target} ${generated})
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${target} PRIVATE ${LK_DEPS})
  foreach(link ${links})
    add_custom_command(TARGET ${target} POST_BUILD
                       COMMAND ${CMAKE_COMMAND} -E create_symlink ${target} ${link}
                       WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}> VERBATIM)
  endforeach()
  set_property(GLOBAL APPEND PROPERTY LK_FUZZ_TARGETS ${target})
endfunction()

# Precompiled headers (-DLK_PCH=ON; off by default, see the top-level CMakeLists.txt): the
# standard library's most used headers for every target, and gtest and gmock for test
# programs.
set(LK_PCH_CXX_HEADERS
  <algorithm> <atomic> <chrono> <cmath> <cstdint> <cstdlib> <cstring> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <string> <string_view> <thread>
  <unordered_map> <vector>)
set(LK_PCH_TEST_HEADERS ${LK_PCH_CXX_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
function(lk_precompile target set)
  if(LK_PCH)
    set(headers)
    foreach(h ${LK_PCH_${set}})
      list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${h}>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
  endif()
endfunction()

# Sources given compile options of their own (an instruction set, say) cannot use their
# target's precompiled header, which clang rejects when it was built for other target
# features: they compile without it.
function(lk_precompile_exclusions)
  if(NOT LK_PCH)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY LK_PRECOMPILED_TARGETS)
  foreach(t ${targets})
    get_target_property(srcs ${t} SOURCES)
    foreach(src ${srcs})
      get_source_file_property(opts ${src} TARGET_DIRECTORY ${t} COMPILE_OPTIONS)
      get_source_file_property(flags ${src} TARGET_DIRECTORY ${t} COMPILE_FLAGS)
      if(opts OR flags)
        set_source_files_properties(${src} TARGET_DIRECTORY ${t} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endforeach()
endfunction()

# With LK_FUZZ_COVERAGE, the fuzzers' coverage instrumentation for every library of this
# project that a fuzz target links, directly or through other libraries.
function(lk_fuzz_coverage)
  if(NOT LK_FUZZ_COVERAGE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    return()
  endif()
  get_property(pending GLOBAL PROPERTY LK_FUZZ_TARGETS)
  set(seen)
  while(pending)
    list(POP_FRONT pending t)
    get_target_property(libs ${t} LINK_LIBRARIES)
    foreach(lib ${libs})
      # Entries recorded from another directory come wrapped in ::@(...) markers.
      if(lib MATCHES "^::@" OR NOT TARGET ${lib})
        continue()
      endif()
      get_target_property(imported ${lib} IMPORTED)
      get_target_property(type ${lib} TYPE)
      if(imported OR NOT type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$" OR lib IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${lib})
      list(APPEND pending ${lib})
    endforeach()
  endwhile()
  foreach(lib ${seen})
    target_compile_options(${lib} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:-fsanitize=fuzzer-no-link>)
  endforeach()
  set_property(GLOBAL PROPERTY LK_FUZZ_COVERED ${seen})
endfunction()

# Every executable named *_tests in <dir> and below.
function(lk_collect_test_programs dir out)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "EXECUTABLE" AND t MATCHES "_tests$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    lk_collect_test_programs(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Once every directory is read: the targets that build what the test, TSan and fuzz
# steps run (lk_test_programs: every *_tests program, with what each depends on, such as
# the programs the end-to-end tests start), and the list of fuzz programs with their
# corpus folders.
function(lk_finish)
  lk_precompile_exclusions()
  lk_fuzz_coverage()
  lk_collect_test_programs(${PROJECT_SOURCE_DIR} programs)
  add_custom_target(lk_test_programs)
  if(programs)
    add_dependencies(lk_test_programs ${programs})
  endif()
  get_property(tsan GLOBAL PROPERTY LK_TSAN_TESTS)
  add_custom_target(lk_tsan_tests)
  if(tsan)
    add_dependencies(lk_tsan_tests ${tsan})
  endif()
  get_property(fuzz GLOBAL PROPERTY LK_FUZZ_TARGETS)
  get_property(lines GLOBAL PROPERTY LK_FUZZ_LINES)
  add_custom_target(lk_fuzz_targets)
  if(fuzz)
    add_dependencies(lk_fuzz_targets ${fuzz})
  endif()
  list(JOIN lines "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz-targets.txt CONTENT "${text}\n")
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL lk_finish)

# lk_bench(<target> <sources...> DEPS <targets...>): a libbenchmark program, built
# when the library is present and never run by CTest.
function(lk_bench target)
  cmake_parse_arguments(LK "" "" "DEPS" ${ARGN})
  if(benchmark_FOUND)
    add_executable(${target} ${LK_UNPARSED_ARGUMENTS})
    target_link_libraries(${target} PRIVATE ${LK_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()

# lk_add_session_bus_test(<name> <gtest program> <gtest filter> [TIMEOUT <seconds>]): runs the
# program's tests matching the filter on a private session bus of their own
# (dbus-run-session), with LARKSPAN_TEST_SESSION_BUS=1, which such tests require (elsewhere
# they skip, so that no test publishes on a desktop's own bus).
function(lk_add_session_bus_test name target filter)
  cmake_parse_arguments(LK "" "TIMEOUT" "" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT LK_TIMEOUT)
    set(LK_TIMEOUT 300)
  endif()
  # Under AddressSanitizer in a PID namespace of its own, as lk_add_tests does.
  set(launcher)
  if(LK_SANITIZE STREQUAL "address")
    set(launcher ${PROJECT_SOURCE_DIR}/cmake/OwnPidNamespace.sh)
  endif()
  add_test(NAME ${name}
           COMMAND ${launcher} dbus-run-session -- env LARKSPAN_TEST_SESSION_BUS=1 $<TARGET_FILE:${target}> --gtest_filter=${filter})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${LK_TIMEOUT})
endfunction()

# lk_nanopb(<target> <proto...>): generates nanopb C code for each .proto (with the
# .options file beside it) at build time with Debian's generator and compiles it into
# <target>, which then links Debian's nanopb runtime. The generated headers are included
# by their file name ("VCoreConfiguration.pb.h"). PB_ENABLE_MALLOC is defined for the
# whole project (top-level CMakeLists.txt), as the runtime library was built with it;
# PB_FIELD_32BIT is never defined, so every generated file matches the runtime.
function(lk_nanopb target)
  find_package(nanopb CONFIG REQUIRED)
  find_program(LK_NANOPB_GENERATOR NAMES nanopb_generator.py nanopb_generator REQUIRED)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/nanopb)
  foreach(proto ${ARGN})
    get_filename_component(abs ${proto} ABSOLUTE)
    get_filename_component(dir ${abs} DIRECTORY)
    get_filename_component(name ${abs} NAME_WE)
    set(deps ${abs})
    if(EXISTS ${dir}/${name}.options)
      list(APPEND deps ${dir}/${name}.options)
    endif()
    add_custom_command(
      OUTPUT ${out}/${name}.pb.c ${out}/${name}.pb.h
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
      COMMAND ${LK_NANOPB_GENERATOR} -q -I ${dir} -D ${out} ${abs}
      DEPENDS ${deps}
      COMMENT "nanopb: ${name}.proto"
      VERBATIM)
    target_sources(${target} PRIVATE ${out}/${name}.pb.c)
    set_source_files_properties(${out}/${name}.pb.c PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
  target_include_directories(${target} PUBLIC ${out})
  target_link_libraries(${target} PUBLIC nanopb::protobuf-nanopb-static)
endfunction()
