# Read by CTest before the groups of a test program (see DiscoverTestGroups.cmake): each
# orq_test_group call adds one CTest test that runs the named GoogleTest cases in one process.
#
# In the ThreadSanitizer build (ORQ_ONLY_THREADED set), with $ENV{ORQ_THREADED_TESTS} naming the
# list of cases that start threads (one "Suite.Case" a line, written by the unsanitised run), a
# group keeps only its listed cases and is labelled "threaded"; a group with none of them is
# left out. Without the list every case runs.

if(ORQ_ONLY_THREADED AND DEFINED ENV{ORQ_THREADED_TESTS} AND EXISTS "$ENV{ORQ_THREADED_TESTS}")
  set(orq_threaded_only TRUE)
  file(STRINGS "$ENV{ORQ_THREADED_TESTS}" orq_threaded_cases)
  foreach(orq_case IN LISTS orq_threaded_cases)
    set("orq_threaded_${orq_case}" TRUE)
  endforeach()
else()
  set(orq_threaded_only FALSE)
endif()

# orq_test_group(<name> <program> <working folder> <timeout in s> <case>...); with orq_group_cost
# set, the group's COST: CTest starts the costliest first where it has no record of their times.
function(orq_test_group name program folder timeout)
  set(cases ${ARGN})
  set(labels "")
  if(orq_threaded_only)
    set(kept "")
    foreach(case IN LISTS cases)
      if(orq_threaded_${case})
        list(APPEND kept "${case}")
      endif()
    endforeach()
    if(NOT kept)
      return()
    endif()
    set(cases ${kept})
    set(labels LABELS threaded)
  endif()
  list(JOIN cases ":" filter)
  add_test("${name}" ${orq_launcher} "${program}" "--gtest_filter=${filter}")
  # A group counts as skipped by its exit code alone (see tests/main/TestMain.cpp): a failed case,
  # or a sanitizer report at exit, fails it whatever else its output holds.
  set_tests_properties("${name}" PROPERTIES WORKING_DIRECTORY "${folder}" TIMEOUT ${timeout}
                       ENVIRONMENT "ORQ_TEST_SKIP_CODE=77" SKIP_RETURN_CODE 77 ${labels})
  if(orq_group_cost)
    set_tests_properties("${name}" PROPERTIES COST ${orq_group_cost})
  endif()
endfunction()
