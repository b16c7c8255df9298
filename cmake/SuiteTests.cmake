# Writes OUT, a CTest file that runs the tests of PROGRAM (see lk_add_tests).
# MODE "program": one CTest test, named after the program, runs all its tests in one process
# in an order shuffled with a seed that gtest picks (from the time) and prints ("Note:
# Randomizing tests' orders with a seed of N"); GTEST_RANDOM_SEED=N in the environment
# repeats that order. Its cost is its number of tests, so CTest starts the big programs
# first. MODE "suite": the tests of one gtest suite, at most BATCH of them per process; a
# suite split in several batches names them "Suite#1", "Suite#2"...
# LAUNCHER, when set, is a program that every test command starts through (it is given the
# program and its arguments).
# Run after each build of the program: cmake -D PROGRAM=... -D OUT=... -D LABELS=...
# -D WORKDIR=... -D MODE=... -D BATCH=... -D TIMEOUT=... [-D LAUNCHER=...] -P SuiteTests.cmake
# A test whose gtest tests all skip (helpers that other tests start as child processes)
# passes: ctest cannot tell "all skipped" from "some failed" by the output alone.
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE status
                TIMEOUT 120)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Could not list the tests of ${PROGRAM} (${status}):\n${errors}")
endif()
set(command "\"${PROGRAM}\"")
if(LAUNCHER)
  set(command "\"${LAUNCHER}\" ${command}")
endif()
if(NOT BATCH GREATER 0)
  set(BATCH 8)
endif()

set(body "")
# Appends the batches of `suite` (its tests in `tests`) to `body`.
function(emit_suite)
  list(LENGTH tests count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR batches "(${count} + ${BATCH} - 1) / ${BATCH}")
  set(out "${body}")
  foreach(b RANGE 1 ${batches})
    if(batches EQUAL 1)
      set(name "${suite}")
      set(filter "${suite}.*")
    else()
      set(name "${suite}#${b}")
      math(EXPR first "(${b} - 1) * ${BATCH}")
      list(SUBLIST tests ${first} ${BATCH} mine)
      list(TRANSFORM mine PREPEND "${suite}.")
      list(JOIN mine ":" filter)
    endif()
    string(APPEND out
      "add_test([=[${name}]=] ${command} [=[--gtest_filter=${filter}]=])\n"
      "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\"\n"
      "  LABELS \"${LABELS}\")\n")
  endforeach()
  set(body "${out}" PARENT_SCOPE)
endfunction()

string(REPLACE "\n" ";" lines "${listing}")
if(MODE STREQUAL "program")
  set(count 0)
  foreach(line IN LISTS lines)
    if(line MATCHES "^  [^ ]")
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  get_filename_component(name "${PROGRAM}" NAME)
  if(NOT TIMEOUT GREATER 0)
    set(TIMEOUT 3600)
  endif()
  if(count GREATER 0)
    string(CONCAT body
      "add_test([=[${name}]=] ${command} --gtest_shuffle)\n"
      "set_tests_properties([=[${name}]=] PROPERTIES WORKING_DIRECTORY \"${WORKDIR}\"\n"
      "  LABELS \"${LABELS}\" COST ${count} TIMEOUT ${TIMEOUT})\n")
  endif()
  file(WRITE "${OUT}.tmp" "${body}")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()
set(suite "")
set(tests "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #][^ ]*)\\.")
    # A suite: "Suite." or "Prefix/Suite/0.  # TypeParam = ..." in the first column.
    emit_suite()
    set(suite "${CMAKE_MATCH_1}")
    set(tests "")
  elseif(line MATCHES "^  ([^ ]+)")
    # One of its tests: "  Test" or "  Test/0  # GetParam() = ...".
    list(APPEND tests "${CMAKE_MATCH_1}")
  endif()
endforeach()
emit_suite()
file(WRITE "${OUT}.tmp" "${body}")
file(RENAME "${OUT}.tmp" "${OUT}")
