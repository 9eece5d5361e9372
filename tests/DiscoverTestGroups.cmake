# Run after a test program is linked: lists its GoogleTest cases and writes, for CTest, the groups
# that run them, one process for a group of cases of one suite rather than one for each case. A
# sanitised program takes about a third of a second to start and to check for leaks at exit, and
# that paid for each of two thousand cases was a large part of a sanitised run.
#
# Each group is named after its suite; a suite of more than GROUP_SIZE cases is split into
# groups named <suite>#1, <suite>#2, ... The suites of OWN_PROCESS_SUITES watch process-wide
# state set up once (the log's first line, say), so each of their cases keeps a process of its
# own, named <suite>.<case> as GoogleTest names it. The file written calls orq_test_group (see
# TestGroups.cmake) once for each group. The suites of LONG_SUITES, entries "<suite>=<size>" with
# the suite named without its instantiation's prefix ("ExposureSwitch" for
# "Designs/ExposureSwitch"), wait seconds for simulated exposures in every case: their groups hold
# <size> cases, and in a tree that has no record of the tests' times yet (a clean clone) CTest
# starts them first rather than leaving one to run on alone at the end of the run.
#
# Input: TEST_EXECUTABLE, TEST_WORKING_DIR, CTEST_FILE, GROUP_SIZE, TEST_TIMEOUT,
# OWN_PROCESS_SUITES, LONG_SUITES (entries separated by commas, either may be empty).

cmake_minimum_required(VERSION 3.25)

string(REPLACE "," ";" OWN_PROCESS_SUITES "${OWN_PROCESS_SUITES}")
string(REPLACE "," ";" LONG_SUITES "${LONG_SUITES}")
foreach(entry IN LISTS LONG_SUITES)
  if(NOT entry MATCHES "^([^=]+)=([1-9][0-9]*)$")
    message(FATAL_ERROR "LONG_SUITES: \"${entry}\" is not <suite>=<size>")
  endif()
  set("size_of_${CMAKE_MATCH_1}" ${CMAKE_MATCH_2})
endforeach()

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

# Names in bracket arguments: CTest reads them back unchanged whatever they hold.
set(script "")
set(cost "")
macro(add_group name)
  if(cost)
    string(APPEND script "set(orq_group_cost ${cost})\n")
  endif()
  string(APPEND script "orq_test_group([==[${name}]==] [==[${TEST_EXECUTABLE}]==] [==[${TEST_WORKING_DIR}]==] ${TEST_TIMEOUT}")
  foreach(case IN ITEMS ${ARGN})
    string(APPEND script "\n  [==[${case}]==]")
  endforeach()
  string(APPEND script ")\n")
  if(cost)
    string(APPEND script "unset(orq_group_cost)\n")
  endif()
endmacro()

foreach(suite IN LISTS suites)
  set(group_cases "")
  foreach(case IN LISTS cases_of_${suite})
    list(APPEND group_cases "${suite}.${case}")
  endforeach()
  list(LENGTH group_cases count)
  if(count EQUAL 0)
    continue()
  endif()
  string(REGEX REPLACE "^.*/" "" bare_suite "${suite}")
  set(size ${GROUP_SIZE})
  set(cost "")
  if(DEFINED "size_of_${bare_suite}")
    set(size ${size_of_${bare_suite}})
    set(cost 60)
  endif()
  if(suite IN_LIST OWN_PROCESS_SUITES)
    foreach(case IN LISTS group_cases)
      add_group("${case}" "${case}")
    endforeach()
  elseif(count LESS_EQUAL size)
    add_group("${suite}" ${group_cases})
  else()
    set(group 0)
    foreach(first RANGE 0 ${count} ${size})
      if(first LESS count)
        list(SUBLIST group_cases ${first} ${size} chunk)
        math(EXPR group "${group} + 1")
        add_group("${suite}#${group}" ${chunk})
      endif()
    endforeach()
  endif()
endforeach()

file(WRITE "${CTEST_FILE}" "${script}")
