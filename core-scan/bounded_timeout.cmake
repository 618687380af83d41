# Included by ctest after the discovered tests: each shape of the bounded-work suite must finish
# within 120 s (the longest takes about 15 s here), so a parse that stops being linear fails
# instead of running on.
foreach(test IN LISTS vantrel-scan-tests_SLOW_TESTS)
  if(test MATCHES "HtmlBoundedWorkSlow\\.")
    set_tests_properties("${test}" PROPERTIES TIMEOUT 120)
  endif()
endforeach()
