# lk_library(NAME <target> [DEPS <targets...>] [PKGS <pkg-config modules...>])
# Builds every *.cpp below the calling directory (tests excluded) into one static
# library, and every *_test.cpp into <target>_tests, registered with CTest.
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
  if(tests)
    add_executable(${LK_NAME}_tests ${tests} ${PROJECT_SOURCE_DIR}/tests/support/TestEnvironment.cpp)
    target_link_libraries(${LK_NAME}_tests PRIVATE ${LK_NAME} ${LK_TEST_DEPS}
                          GTest::gtest GTest::gtest_main GTest::gmock)
    gtest_discover_tests(${LK_NAME}_tests DISCOVERY_TIMEOUT 120)
  endif()
  # libFuzzer targets, <lib>_<name>_fuzz, only with clang and never run by CTest. For
  # coverage inside the library configure with CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link.
  if(fuzzers AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    foreach(src ${fuzzers})
      get_filename_component(fuzzer ${src} NAME_WE)
      add_executable(${LK_NAME}_${fuzzer} ${src})
      target_compile_options(${LK_NAME}_${fuzzer} PRIVATE -fsanitize=fuzzer)
      target_link_options(${LK_NAME}_${fuzzer} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${LK_NAME}_${fuzzer} PRIVATE ${LK_NAME})
    endforeach()
  endif()
endfunction()

# lk_bench(<target> <sources...> DEPS <targets...>): a libbenchmark program, built
# when the library is present and never run by CTest.
function(lk_bench target)
  cmake_parse_arguments(LK "" "" "DEPS" ${ARGN})
  if(benchmark_FOUND)
    add_executable(${target} ${LK_UNPARSED_ARGUMENTS})
    target_link_libraries(${target} PRIVATE ${LK_DEPS} benchmark::benchmark benchmark::benchmark_main)
  endif()
endfunction()
