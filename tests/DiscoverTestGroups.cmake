# Run after a test program is linked: lists its GoogleTest cases and writes the CTest tests that
# run them, one process for a group of cases of one suite rather than one for each case. A
# sanitised program takes about a third of a second to start and to check for leaks at exit, and
# that paid for each of two thousand cases was a large part of a sanitised run.
#
# Each group is named after its suite; a suite of more than GROUP_SIZE cases is split into
# groups named <suite>#1, <suite>#2, ... The suites of OWN_PROCESS_SUITES watch process-wide
# state set up once (the log's first line, say), so each of their cases keeps a process of its
# own, named <suite>.<case> as GoogleTest names it. A group's process learns its CTest name from
# ORQ_TEST_GROUP, for the record of the tests that start threads.
#
# Input: TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE, GROUP_SIZE, TEST_TIMEOUT,
# OWN_PROCESS_SUITES (names separated by commas, may be empty).

cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" OWN_PROCESS_SUITES "${OWN_PROCESS_SUITES}")

execute_process(
  COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${TEST_WORKING_DIR}"
  TIMEOUT 120
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result)
if(NOT listing_result EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${listing_result}):\n${listing}\n${listing_errors}")
endif()

# The listing: a suite per unindented line ("Suite." with an optional "  # TypeParam = ..."),
# then its cases indented by two spaces (with an optional "  # GetParam() = ...").
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE " +#.*$" "" line "${line}")
  if(line MATCHES "^  ([^ ]+)$")
    list(APPEND cases_of_${suite} "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^([^ ]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    list(APPEND suites "${suite}")
    set(cases_of_${suite} "")
  endif()
endforeach()

# A name in a bracket argument: CTest reads it back unchanged whatever it holds.
set(script "")
macro(add_group name filter)
  string(APPEND script
    "add_test([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${TEST_WORKING_DIR}]==]"
    " TIMEOUT ${TEST_TIMEOUT} SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==]"
    " ENVIRONMENT [==[ORQ_TEST_GROUP=${name}]==])\n")
endmacro()

foreach(suite IN LISTS suites)
  set(cases ${cases_of_${suite}})
  list(LENGTH cases count)
  if(count EQUAL 0)
    continue()
  endif()
  if(suite IN_LIST OWN_PROCESS_SUITES)
    foreach(case IN LISTS cases)
      add_group("${suite}.${case}" "${suite}.${case}")
    endforeach()
  elseif(count LESS_EQUAL GROUP_SIZE)
    add_group("${suite}" "${suite}.*")
  else()
    set(group 0)
    set(filter "")
    set(in_group 0)
    foreach(case IN LISTS cases)
      if(filter STREQUAL "")
        set(filter "${suite}.${case}")
      else()
        string(APPEND filter ":${suite}.${case}")
      endif()
      math(EXPR in_group "${in_group} + 1")
      if(in_group EQUAL GROUP_SIZE)
        math(EXPR group "${group} + 1")
        add_group("${suite}#${group}" "${filter}")
        set(filter "")
        set(in_group 0)
      endif()
    endforeach()
    if(NOT filter STREQUAL "")
      math(EXPR group "${group} + 1")
      add_group("${suite}#${group}" "${filter}")
    endif()
  endif()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")
