# Included by ctest after the discovered tests: the bounded-work suite must finish within 120 s,
# so a parse that stops being linear fails instead of running on.
set_tests_properties("HtmlBoundedWorkSlow.TenMebibytesEach" PROPERTIES TIMEOUT 120)
