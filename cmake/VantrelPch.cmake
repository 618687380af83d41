# Precompiled headers shared by one-file programs (docs/build.md, "Precompiled headers").
#
# Only the normal build takes them: scripts/test builds only the test targets in the
# AddressSanitizer and ThreadSanitizer builds, and the fuzz build has no benchmarks; a header was
# measured in neither. -DVANTREL_SHARED_PCH=OFF parses the headers in every program (the figures
# without).
option(VANTREL_SHARED_PCH "Precompile the headers the session benchmarks share, once for all of them" ON)

# vantrel_shared_pch(<owner> HEADERS <header>... USERS <target>...): <owner> precompiles the
# headers and every user loads the owner's compiled header instead of building its own
# (REUSE_FROM), so the programs pay for the headers once. A user must compile with the owner's
# flags and definitions: GCC does not load a header built with others (-Winvalid-pch, which CMake
# passes, is an error under -Werror).
function(vantrel_shared_pch owner)
  cmake_parse_arguments(ARG "" "" "HEADERS;USERS" ${ARGN})
  if(NOT VANTREL_SHARED_PCH OR VANTREL_SANITIZE OR VANTREL_TSAN OR VANTREL_FUZZ OR NOT TARGET ${owner})
    return()
  endif()
  target_precompile_headers(${owner} PRIVATE ${ARG_HEADERS})
  foreach(user ${ARG_USERS})
    if(TARGET ${user})
      target_precompile_headers(${user} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()
