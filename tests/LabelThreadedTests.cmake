# Read by CTest after the discovered tests of this folder: labels "threaded" every test that the
# list in $ENV{ORQ_THREADED_TESTS} names (one CTest name a line). Without the list nothing is
# labelled, and the caller runs everything.
if(DEFINED ENV{ORQ_THREADED_TESTS} AND EXISTS "$ENV{ORQ_THREADED_TESTS}")
  file(STRINGS "$ENV{ORQ_THREADED_TESTS}" orq_threaded_tests)
  list(REMOVE_DUPLICATES orq_threaded_tests)
  foreach(orq_test IN LISTS orq_threaded_tests)
    set_tests_properties("${orq_test}" PROPERTIES LABELS threaded)
  endforeach()
endif()
