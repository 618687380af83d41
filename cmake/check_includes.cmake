# cmake -DROOT=<dir> -DFORBIDDEN=<prefix>,... [-DALLOWED=<file>|<header>,...] [-DSKIP=<folder>,...]
#       [-DSTAMP=<file>] -P check_includes.cmake
# Fails when a source or header under ROOT (its tests/ folder and the SKIP folders, "linux/",
# left out) includes a header whose path starts with one of the FORBIDDEN prefixes
# ("vantrel/mail/"), naming each such file, line and header. An ALLOWED entry
# "src/a.cpp|vantrel/store/b.hpp" lets that one file include that one header. On success,
# touches STAMP when given.
cmake_minimum_required(VERSION 3.25)
if(NOT DEFINED ROOT OR NOT DEFINED FORBIDDEN)
  message(FATAL_ERROR "check_includes: ROOT and FORBIDDEN are required")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
string(REPLACE "," ";" FORBIDDEN "${FORBIDDEN}")
string(REPLACE "," ";" ALLOWED "${ALLOWED}")
string(REPLACE "," ";" SKIP "${SKIP}")
file(GLOB_RECURSE _files RELATIVE ${ROOT} ${ROOT}/*.cpp ${ROOT}/*.hpp ${ROOT}/*.h ${ROOT}/*.inc)
list(FILTER _files EXCLUDE REGEX "^tests/")
set(_found "")
foreach(_file IN LISTS _files)
  set(_skipped FALSE)
  foreach(_skip IN LISTS SKIP)
    string(FIND "${_file}" "${_skip}" _at)
    if(_at EQUAL 0)
      set(_skipped TRUE)
    endif()
  endforeach()
  if(_skipped)
    continue()
  endif()
  file(STRINGS ${ROOT}/${_file} _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]*)[>\"].*$" "\\1" _header
                         "${_line}")
    foreach(_prefix IN LISTS FORBIDDEN)
      string(FIND "${_header}" "${_prefix}" _at)
      if(_at EQUAL 0 AND NOT "${_file}|${_header}" IN_LIST ALLOWED)
        string(APPEND _found "\n  ${_file}: ${_header}")
      endif()
    endforeach()
  endforeach()
endforeach()
if(NOT _found STREQUAL "")
  message(FATAL_ERROR "These files include headers their library may only reach through the "
                      "layers it links (${FORBIDDEN}):${_found}")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
