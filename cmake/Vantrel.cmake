# Build helpers shared by every library of the project.

# Warnings on our own targets only; as errors only when VANTREL_WERROR is on (scripts/build,
# scripts/test, scripts/fuzz and CI turn it on; a plain configure by someone else does not fail on
# a newer compiler's new warning). Both compilers are held to it: GCC in the normal and
# ThreadSanitizer builds, clang 16 in the sanitizer build that also makes the fuzz targets.
function(vantrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(VANTREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # libstdc++ 12 gates <expected> on the concepts feature level that clang does not announce yet.
    target_compile_options(${target} PRIVATE -Wno-macro-redefined)
  endif()
endfunction()

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # Boost 1.74 does not detect clang's coroutine support: say so for every file, so that a source
  # that reaches an Asio header before vantrel/runtime/asio.hpp still sees awaitable.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L -DBOOST_ASIO_HAS_CO_AWAIT=1
                      -DBOOST_ASIO_HAS_STD_COROUTINE=1)
endif()

# The linker: lld (or gold) links the test programs with their debug info several times faster
# than ld.bfd. -DVANTREL_LINKER= keeps the compiler's default.
set(VANTREL_LINKER "lld" CACHE STRING "Linker passed as -fuse-ld= (lld, gold; empty for the default)")
# lld's threads per link: one. A build links beside its other links and compiles, each job on a core
# of its own, and lld's threads there only wait for one another: eight test programs linked at once
# on 8 cores took 40 % less CPU with one thread each in the normal build (13.8 against 8.3 s) and
# 20 % less under the sanitizers (35.2 against 28.2 s), in about the same wall time; a link alone
# takes one or two seconds longer (vantrel-api-tests 1.0 against 1.8 s, under the sanitizers 3.7
# against 5.3 s). Empty: lld's default, a thread per core.
set(VANTREL_LINK_THREADS "1" CACHE STRING "lld's threads per link (empty: one per core)")
if(VANTREL_LINKER)
  find_program(VANTREL_LD_${VANTREL_LINKER} NAMES ld.${VANTREL_LINKER})
  if(VANTREL_LD_${VANTREL_LINKER})
    add_link_options(-fuse-ld=${VANTREL_LINKER})
    if(VANTREL_LINKER STREQUAL "lld" AND VANTREL_LINK_THREADS)
      add_link_options(-Wl,--threads=${VANTREL_LINK_THREADS})
    endif()
  else()
    message(STATUS "ld.${VANTREL_LINKER} not found: linking with the compiler's default linker")
  endif()
endif()

# The sanitizer build (VANTREL_SANITIZE): AddressSanitizer and UndefinedBehaviorSanitizer, every
# UB finding fatal. With VANTREL_FUZZ (clang only) the same tree also makes the libFuzzer targets:
# the libraries (vantrel_library) and the targets' own files carry libFuzzer's coverage
# instrumentation as well (-fsanitize=fuzzer-no-link), and only the fuzz targets link libFuzzer
# itself (vantrel_fuzzer). The unit tests link the same instrumented libraries: without libFuzzer
# the instrumentation's callbacks are the sanitizer runtime's empty defaults, so one compile of
# each library serves the tests and the fuzz targets. VANTREL_FUZZ implies VANTREL_SANITIZE: the
# unit tests there are the sanitizer build's (ASAN_TESTS).
if(VANTREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VANTREL_FUZZ needs clang (libFuzzer): configure with CXX=clang++-16")
  endif()
  set(VANTREL_SANITIZE ON)
  set(VANTREL_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
else()
  set(VANTREL_FUZZ_COVERAGE "")
endif()
if(VANTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  # Under both sanitizers every check site's data is itself an instrumented global, which makes
  # each test program over a gigabyte, half of it the position-independent relocations of that
  # data. Linked as fixed-address programs they take less than half the disk, and the reports read
  # the same. Their line tables stay uncompressed: zlib made eight of the largest programs 10 %
  # smaller (3,428 to 3,098 MB) for 15 % more CPU in their links (30.3 against 35.2 s), and the
  # test run's disk peaks while build is whole, before this tree exists.
  add_link_options(-fsanitize=address,undefined -no-pie)
endif()
if(VANTREL_TSAN)
  # Asio's reference counts pair a release decrement with an acquire fence, which TSan does not
  # model; without std::atomic it counts with full barriers that TSan understands.
  add_compile_definitions(BOOST_ASIO_DISABLE_STD_ATOMIC=1)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Debug info: line tables only by default, in every configuration that has debug info. Backtraces,
# profiles, sanitizer reports and failure lines need file and line, which line tables give; the
# full descriptions of every type and variable cost a quarter of a library unit's compile at -O2
# (a fifth at -O0) and most of the size of the programs the linker then reads.
# -DVANTREL_DEBUG_INFO=-g gives the libraries full debug info for a debugger session (test files,
# test doubles and benchmarks follow VANTREL_TEST_DEBUG_INFO below).
set(VANTREL_DEBUG_INFO "-g1" CACHE STRING "Debug info flag in Debug and RelWithDebInfo")
add_compile_options($<$<CONFIG:Debug,RelWithDebInfo>:${VANTREL_DEBUG_INFO}>)
if(VANTREL_TSAN OR VANTREL_SANITIZE)
  # The ThreadSanitizer build compiles at -O1: a quarter less compile time than -O2, and it exists
  # to run code under the race detector, not for its speed. The same for a sanitizer tree made as
  # RelWithDebInfo; scripts/asan-tree makes it as Debug (-O0), which clang compiles in a quarter
  # to three fifths of its -O1 time (docs/performance.md).
  add_compile_options($<$<CONFIG:RelWithDebInfo>:-O1>)
endif()

# Test folders whose programs need an executable of their own (the memory probe replaces the global
# allocation functions; the constant-time check runs under valgrind; the cross-check peer is driven
# by node; the JSON peer texts and the tool programs are programs of their own): a library's
# tests/<folder>/ of one of these names is left out of its test executable and wired by the
# library's CMakeLists.txt.
set(VANTREL_OWN_TEST_FOLDERS alloc constant_time crosscheck desktop display peers tools)

# vantrel_library(<target> ALIAS <name> [THREADS] [THREAD_TESTS ...] [ASAN_TESTS ...] [DEPS ...]
#                 [PRIVATE_DEPS ...] [TEST_DEPS ...])
# Sources: src/**/*.cpp; public headers: include/; tests: tests/**/*.cpp (but the folders above),
# one GoogleTest executable.
# THREADS: the library starts threads, or coordinates callers on several threads (the store's
# group commit), so its unit tests also run in the ThreadSanitizer build.
# THREAD_TESTS: the test files and folders (relative to tests/) whose tests start a thread; only
# these, and the files with no test of their own, are compiled in the ThreadSanitizer build (see
# vantrel_test_executable). Without it every test file of a THREADS library is.
# ASAN_TESTS: the test files and folders (relative to tests/) whose code under test reads outside
# bytes; only these, and the files with no test of their own, are compiled in the AddressSanitizer
# build. Without it the library's tests are not built there (see vantrel_test_executable).
# Test suites whose name ends in "Slow" get the label slow, those ending in "E2e" the label e2e,
# every other test the label unit.
function(vantrel_library target)
  cmake_parse_arguments(ARG "THREADS" "ALIAS"
                        "DEPS;PRIVATE_DEPS;TEST_DEPS;EXTRA_SOURCES;THREAD_TESTS;ASAN_TESTS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT srcs)
    message(STATUS "${target}: no sources yet, not built")
    return()
  endif()
  add_library(${target} STATIC ${srcs} ${ARG_EXTRA_SOURCES})
  set_property(GLOBAL APPEND PROPERTY VANTREL_LIBRARIES ${target})
  if(VANTREL_UNITY_LIBS)
    vantrel_unity_groups(${target} ${VANTREL_UNITY_BATCH_BYTES} ${srcs})
  endif()
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE ${VANTREL_FUZZ_COVERAGE})
  vantrel_warnings(${target})
  if(ARG_ALIAS)
    add_library(vantrel::${ARG_ALIAS} ALIAS ${target})
  endif()

  if(VANTREL_TESTS)
    file(GLOB_RECURSE test_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    foreach(folder ${VANTREL_OWN_TEST_FOLDERS})
      list(FILTER test_srcs EXCLUDE REGEX "^${CMAKE_CURRENT_SOURCE_DIR}/tests/${folder}/")
    endforeach()
    if(test_srcs)
      set(threads "")
      if(ARG_THREADS)
        set(threads THREADS)
      endif()
      vantrel_test_executable(${target}-tests ${threads} THREAD_TESTS ${ARG_THREAD_TESTS}
                              ASAN_TESTS ${ARG_ASAN_TESTS} SOURCES ${test_srcs}
                              DEPS ${target} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# Sources and test files are compiled in batches (unity builds): the files of one library share
# most of their headers and most of the inline code they instantiate (the codecs of records, the
# special members of large records, gtest's templates), and a batch parses and optimises each of
# those once. A batch holds at most VANTREL_UNITY_BATCH files of one folder, taken in name order,
# so a new file only moves the batches of its own folder. A batch also closes once its files add up
# to VANTREL_UNITY_BATCH_BYTES of library source or VANTREL_UNITY_TEST_BATCH_BYTES of test source:
# the compiler's memory grows with the code of a batch, test code (coroutines, gtest's and the
# fixtures' templates) faster than library code. Eight delivery tests of 180 KB took 1.95 GiB in
# one unit, five of 98 KB still 1.77 GiB; at these limits most batches stay under about 1.5 GiB.
# Bytes are a rough weight: a unit's memory is mostly its headers (the runtime's Asio headers and
# the app session's header graph alone take 0.9 GiB at -O3, 1.1 GiB in the AddressSanitizer Debug
# build) and the coroutines and templates its files instantiate, so some folders weigh far more
# per byte. Those get a lower limit of their own (VANTREL_UNITY_FOLDER_BYTES below): core-api's
# own records, 80 KB in one batch, took 2.4 GiB at -O3 and 3.3 GiB in the ASan build. Names at
# namespace scope of a file (helpers in anonymous namespaces too) must differ from those of the
# other files in its folder, and a file's own macros are #undef'd at its end. A source with
# compile definitions of its own is compiled on its own, and so is one named by
# vantrel_own_units() (for a file whose headers alone come near the limit). OFF for
# VANTREL_UNITY_LIBS or VANTREL_UNITY_TESTS compiles every such file on its own.
option(VANTREL_UNITY_TESTS "Compile test files in per-folder batches" ON)
option(VANTREL_UNITY_LIBS "Compile library sources in per-folder batches" ON)
set(VANTREL_UNITY_BATCH 8 CACHE STRING "Most files of one folder compiled as one unit")
set(VANTREL_UNITY_BATCH_BYTES 120000 CACHE STRING "Most bytes of library source compiled as one unit")
set(VANTREL_UNITY_TEST_BATCH_BYTES 64000 CACHE STRING "Most bytes of test source compiled as one unit")

# vantrel_own_units(<target> [<files...>]): the files (paths relative to the calling CMakeLists.txt)
# are compiled on their own instead of in their folder's batch; with no files, every file of the
# target is. Called after the vantrel_library() or vantrel_test_executable() that made the target;
# a target this configuration does not build (tests with VANTREL_TESTS off) is passed over.
function(vantrel_own_units target)
  if(NOT TARGET ${target})  # a test target of a configuration without tests
    return()
  endif()
  if(ARGN)
    set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} PROPERTY SKIP_UNITY_BUILD_INCLUSION ON)
  else()
    set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  endif()
endfunction()

# vantrel_unity_folder_limit(<out> <folder> <default>): the byte limit of one folder's batches,
# from VANTREL_UNITY_FOLDER_BYTES (above), or the default.
function(vantrel_unity_folder_limit out dir default_limit)
  set(limit ${default_limit})
  set(pairs ${VANTREL_UNITY_FOLDER_BYTES})
  list(LENGTH pairs len)
  math(EXPR odd "${len} % 2")
  if(odd)
    message(FATAL_ERROR "VANTREL_UNITY_FOLDER_BYTES of ${CMAKE_CURRENT_SOURCE_DIR}: pairs of a folder and a byte count")
  endif()
  while(pairs)
    list(POP_FRONT pairs folder folder_limit)
    if(NOT IS_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
      message(FATAL_ERROR "VANTREL_UNITY_FOLDER_BYTES of ${CMAKE_CURRENT_SOURCE_DIR}: no folder ${folder}")
    endif()
    if(dir STREQUAL "${CMAKE_CURRENT_SOURCE_DIR}/${folder}")
      set(limit ${folder_limit})
    endif()
  endwhile()
  set(${out} ${limit} PARENT_SCOPE)
endfunction()

# vantrel_unity_groups(<target> <byte limit> <sources...>): one unity group per folder and batch.
# VANTREL_UNITY_FOLDER_BYTES, set in the calling CMakeLists.txt before the target is made, lowers
# the byte limit of single folders: pairs of a folder (relative to that CMakeLists.txt, such as
# src/own_state) and its limit. It is for the folders whose files weigh more per byte than the
# rest (heavy headers, many coroutines): their batches then close sooner, and every other folder
# keeps the library's limit, so the headers are parsed again only where the memory needs it.
function(vantrel_unity_groups target default_limit)
  set(srcs ${ARGN})
  list(SORT srcs)
  set(prev_dir "")
  set(n 0)
  set(bytes 0)
  set(batch 0)
  set(byte_limit ${default_limit})
  foreach(src ${srcs})
    get_filename_component(dir ${src} DIRECTORY)
    file(SIZE ${src} size)
    math(EXPR next_bytes "${bytes} + ${size}")
    if(NOT dir STREQUAL prev_dir)
      set(prev_dir ${dir})
      set(n 0)
      set(next_bytes ${size})
      math(EXPR batch "${batch} + 1")
      vantrel_unity_folder_limit(byte_limit ${dir} ${default_limit})
    elseif(n EQUAL VANTREL_UNITY_BATCH OR (n GREATER 0 AND next_bytes GREATER byte_limit))
      set(n 0)
      set(next_bytes ${size})
      math(EXPR batch "${batch} + 1")
    endif()
    set(bytes ${next_bytes})
    math(EXPR n "${n} + 1")
    set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "batch${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # Inside a batch a file is an included file, so GCC would report every template of a header
  # instantiated with a type of the file's anonymous namespace (coroutine frames, mostly).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Test files, the test doubles of testing/ and the benchmark programs are compiled with line
# tables only: backtraces, profiles and failure lines stay, and the compiler no longer writes the
# full descriptions of every type and variable of gtest, Beast and the records.
# -DVANTREL_TEST_DEBUG_INFO=-g gives them full debug info for a debugger session.
set(VANTREL_TEST_DEBUG_INFO "-g1" CACHE STRING
    "Debug info flag of test files, test doubles and benchmarks in Debug and RelWithDebInfo")
set(VANTREL_TEST_DEBUG_OPTION $<$<CONFIG:Debug,RelWithDebInfo>:${VANTREL_TEST_DEBUG_INFO}>)
# Test files are not optimised in RelWithDebInfo: what runs there is set-up and checks, and the
# work the tests wait for runs in the libraries and the test doubles, which keep their own level
# (-O3 or -O2). The optimiser's passes over gtest's, the fixtures' and the coroutines' code are
# most of what -O1 adds to a test batch (about 8 to 10 % of its compile). Unoptimised, the test
# programs' own code runs slower where it handles large buffers itself: core-api's tests take
# about the same CPU, core-mail's about 8 s (a third) more, mostly the byte-by-byte release of
# the wiping buffers the test files fill, which -O1 folds away; far less than the compile saves.
# The ThreadSanitizer build keeps -O1 for the test files too (the race detector's checks cost more
# unoptimised; -O0 would save only about 8 % of their compile, docs/performance.md).
# -DVANTREL_TEST_OPTIMIZATION=-O1 (or -O2) compiles them optimised.
set(VANTREL_TEST_OPTIMIZATION "-O0" CACHE STRING
    "Optimisation flag of test files in RelWithDebInfo")
set(VANTREL_TEST_OPTIMIZE_OPTION $<$<CONFIG:RelWithDebInfo>:${VANTREL_TEST_OPTIMIZATION}>)
if(VANTREL_TSAN)
  set(VANTREL_TEST_OPTIMIZE_OPTION "")
endif()

# Under AddressSanitizer the test files and the test doubles leave out two of
# UndefinedBehaviorSanitizer's checks, null and alignment: unoptimised, they guard every pointer
# use of gtest's and the fixtures' code and make a third of a test batch's compile. A null
# dereference still stops the test (AddressSanitizer reports it), and the libraries keep every
# check.
set(VANTREL_TEST_SANITIZE_OPTION "")
if(VANTREL_SANITIZE)
  set(VANTREL_TEST_SANITIZE_OPTION -fno-sanitize=null,alignment)
endif()

# Test executables compile GoogleTest's and GoogleMock's headers once, as a precompiled header
# of their own (each target's flags differ, so each target builds its own); every unit of the
# target, batched or not, then loads it instead of parsing them again. -DVANTREL_TEST_PCH=OFF
# parses them in every unit.
option(VANTREL_TEST_PCH "Precompile gtest and gmock for the test executables" ON)

# The sanitizer builds run only unit tests (ctest -L unit, -L tsan): a test file whose suites are
# all end-to-end or slow ones (names ending in E2e or Slow) is not compiled there. A file with no
# test of its own (helpers, fixtures) stays. Each file left out is a configure dependency, so a
# unit test added to it later brings it back. -DVANTREL_SANITIZER_E2E_FILES=ON compiles every file.
option(VANTREL_SANITIZER_E2E_FILES "Compile end-to-end-only test files in the sanitizer builds" OFF)
function(vantrel_unit_test_files out_var)
  set(kept "")
  foreach(src ${ARGN})
    file(STRINGS ${src} test_lines
         REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z0-9_]+")
    set(unit_file FALSE)
    if(NOT test_lines)
      set(unit_file TRUE)
    endif()
    foreach(line IN LISTS test_lines)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*" "\\1" suite "${line}")
      if(NOT suite MATCHES "(E2e|Slow)$")
        set(unit_file TRUE)
        break()
      endif()
    endforeach()
    if(unit_file)
      list(APPEND kept ${src})
    else()
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
    endif()
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# Under ThreadSanitizer a library's THREAD_TESTS (vantrel_library) narrow its test files to those
# whose tests start a thread: a test that runs on one thread has no data race for the race detector
# to find, and its file's compile under -fsanitize=thread is a cost with nothing to show for it.
# Those tests still run in the normal and AddressSanitizer builds. A file with no test of its own
# stays, as above. -DVANTREL_TSAN_ALL_TESTS=ON compiles every test file of a THREADS library.
option(VANTREL_TSAN_ALL_TESTS "Compile every test file of the THREADS libraries under ThreadSanitizer" OFF)

# Under AddressSanitizer and UndefinedBehaviorSanitizer a test executable's ASAN_TESTS narrow its
# test files to those whose code under test reads outside bytes: the decoders and parsers of
# network frames, stored files and rows, the interface's JSON and requests, mail and MIME,
# archives, images, keys and records from peers and services. Those are the reads where a length
# or an offset comes from someone else, the faults these sanitizers exist to catch; code that only
# handles values the program made itself is checked by its tests in the normal build, which runs
# every test. An executable with no ASAN_TESTS is not built there (its library is compiled only
# when a listed test or program needs it). A file with no test of its own stays, as above.
# -DVANTREL_ASAN_ALL_TESTS=ON compiles every unit test file of every test executable there.
option(VANTREL_ASAN_ALL_TESTS "Compile every unit test file under AddressSanitizer" OFF)

# vantrel_listed_test_files(<out> LIST <name> ENTRIES <files and folders...> SOURCES <files...>):
# the SOURCES (absolute) that ENTRIES name, a file or a folder relative to the calling
# CMakeLists.txt's tests/, plus the files with no test of their own. An entry that matches none
# of SOURCES stops the configure (<name> says which list it came from): a moved, renamed or
# mistyped name would otherwise drop its tests silently.
function(vantrel_listed_test_files out_var)
  cmake_parse_arguments(ARG "" "LIST" "ENTRIES;SOURCES" ${ARGN})
  set(kept "")
  set(matched "")
  foreach(src ${ARG_SOURCES})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/tests ${src})
    set(listed FALSE)
    foreach(entry ${ARG_ENTRIES})
      string(FIND "${rel}" "${entry}/" at)
      if(rel STREQUAL entry OR at EQUAL 0)
        set(listed TRUE)
        list(APPEND matched ${entry})
        break()
      endif()
    endforeach()
    if(NOT listed)
      file(STRINGS ${src} test_lines LIMIT_COUNT 1
           REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
      if(NOT test_lines)
        set(listed TRUE)
      endif()
    endif()
    if(listed)
      list(APPEND kept ${src})
    endif()
  endforeach()
  foreach(entry ${ARG_ENTRIES})
    if(NOT entry IN_LIST matched)
      message(FATAL_ERROR "${ARG_LIST} of ${CMAKE_CURRENT_SOURCE_DIR}: ${entry} names no unit test file")
    endif()
  endforeach()
  set(${out_var} ${kept} PARENT_SCOPE)
endfunction()

# vantrel_test_executable(<target> [THREADS [THREAD_TESTS ...]] [ASAN_TESTS ...] SOURCES ...
#                         DEPS ...)
# THREADS: its unit tests carry the label unit-tsan and belong to the target tsan-tests;
# THREAD_TESTS narrows the files compiled under ThreadSanitizer, ASAN_TESTS those compiled under
# AddressSanitizer (both above; relative to the calling CMakeLists.txt's tests/).
# In the AddressSanitizer build an executable with ASAN_TESTS belongs to the target asan-tests,
# and one without is not built by default. In both sanitizer builds one whose files left are all
# end-to-end-only (see above), or none at all, is not built by default and belongs to neither
# asan-tests nor tsan-tests: its tests run in the normal build. The normal build compiles every
# file of every test executable.
function(vantrel_test_executable target)
  cmake_parse_arguments(ARG "THREADS" "" "SOURCES;DEPS;THREAD_TESTS;ASAN_TESTS" ${ARGN})
  set(unit_srcs ${ARG_SOURCES})
  if((VANTREL_SANITIZE OR VANTREL_TSAN) AND NOT VANTREL_SANITIZER_E2E_FILES)
    vantrel_unit_test_files(unit_srcs ${ARG_SOURCES})
  endif()
  if(VANTREL_TSAN AND ARG_THREADS AND ARG_THREAD_TESTS AND NOT VANTREL_TSAN_ALL_TESTS)
    vantrel_listed_test_files(unit_srcs LIST THREAD_TESTS ENTRIES ${ARG_THREAD_TESTS}
                              SOURCES ${unit_srcs})
  endif()
  if(VANTREL_SANITIZE AND NOT VANTREL_ASAN_ALL_TESTS)
    if(ARG_ASAN_TESTS)
      vantrel_listed_test_files(unit_srcs LIST ASAN_TESTS ENTRIES ${ARG_ASAN_TESTS}
                                SOURCES ${unit_srcs})
    else()
      set(unit_srcs "")
    endif()
  endif()
  if(unit_srcs)
    set(ARG_SOURCES ${unit_srcs})
    add_executable(${target} ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY VANTREL_ASAN_TESTS ${target})
  else()
    add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    set(ARG_THREADS FALSE)
  endif()
  if(VANTREL_UNITY_TESTS)
    vantrel_unity_groups(${target} ${VANTREL_UNITY_TEST_BATCH_BYTES} ${ARG_SOURCES})
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} vantrel::testsupport GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  if(VANTREL_TEST_PCH)
    target_precompile_headers(${target} PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  vantrel_warnings(${target})
  # In the configurations with debug info, test files carry line tables only (see
  # VANTREL_TEST_DEBUG_INFO).
  target_compile_options(${target} PRIVATE ${VANTREL_TEST_DEBUG_OPTION}
                         ${VANTREL_TEST_OPTIMIZE_OPTION} ${VANTREL_TEST_SANITIZE_OPTION})
  # One label per test (the list separator does not survive test discovery): "unit-tsan" is
  # matched by both `ctest -L unit` and `ctest -L tsan`.
  set(unit_labels unit)
  if(ARG_THREADS)
    set(unit_labels unit-tsan)
    set_property(GLOBAL APPEND PROPERTY VANTREL_TSAN_TESTS ${target})
  endif()
  # Under ThreadSanitizer the tests are listed when ctest runs (scripts/test may run it without
  # address randomisation), not right after the build.
  set(discovery POST_BUILD)
  if(VANTREL_TSAN)
    set(discovery PRE_TEST)
  endif()
  # No COST: ctest orders by the timings in the build's cost data (seeded from
  # scripts/test-costs.txt, see vantrel_seed_test_costs), and a COST property would win over
  # them, so that a 60 s end-to-end test and a 0.2 s one would start in the order they are listed.
  gtest_discover_tests(${target} TEST_FILTER "-*Slow.*:*E2e.*" DISCOVERY_MODE ${discovery}
    PROPERTIES LABELS "${unit_labels}" TIMEOUT 300 DISCOVERY_TIMEOUT 60)
  # The slow tests' names are listed in <target>_SLOW_TESTS for a test include file that sets a
  # property of some of them (core-scan's bounded_timeout.cmake). A value-parameterized slow test
  # is named by its name generator alone (no "# GetParam() = ..." after it), so that its name can
  # be seeded in scripts/test-costs.txt.
  gtest_discover_tests(${target} TEST_FILTER "*Slow.*" DISCOVERY_MODE ${discovery}
    TEST_LIST ${target}_SLOW_TESTS NO_PRETTY_VALUES
    PROPERTIES LABELS slow TIMEOUT 900 DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${target} TEST_FILTER "*E2e.*" DISCOVERY_MODE ${discovery}
    PROPERTIES LABELS e2e TIMEOUT 600 DISCOVERY_TIMEOUT 60)
endfunction()

# Paths on test compile lines. No compile line names a path of the checkout or its build tree as
# a definition: the shared compiler cache (its base directory turns the include and source paths
# of the command line into relative ones, but not a definition's text) can then serve a unit, and
# the precompiled header every unit of its target loads, from an object another checkout
# compiled (docs/build.md, "Paths on compile lines", says what still names the checkout).
# A path a test reads or runs comes from one of two places:
#  - a program or file of this checkout: vantrel_test_path(<tests> <macro> <path>) defines <macro>
#    as <path> relative to the folder of the test executable, the same text in every checkout
#    whose build tree sits where this one's does; the test turns it into its own tree's absolute
#    path with vantrel::testing::beside_test(<macro>) (testing/include/vantrel/testing/
#    beside_test.hpp, from /proc/self/exe), so it never runs another checkout's program;
#  - a path outside the checkout (the test vectors' folder): a header written at configure time
#    (testing/CMakeLists.txt), included only by the code that reads it.
# <path> may be a generator expression ($<TARGET_FILE:...>).
function(vantrel_test_path tests macro path)
  target_compile_definitions(${tests} PRIVATE
    ${macro}="$<PATH:RELATIVE_PATH,${path},$<TARGET_FILE_DIR:${tests}>>")
endfunction()

# vantrel_test_program(<tests> <program> <macro>): the tests start <program>, whose path they read
# from the definition <macro> (relative to the tests' executable, as above), so it is built before
# them. The sanitizer builds leave out the
# end-to-end-only test files (above): there the program is built for the tests only when a file
# they still compile names <macro>. A test header naming it would fail to compile, not pass over.
function(vantrel_test_program tests program macro)
  if(NOT TARGET ${tests} OR NOT TARGET ${program})
    return()
  endif()
  if(VANTREL_SANITIZE OR VANTREL_TSAN)
    get_target_property(srcs ${tests} SOURCES)
    set(named FALSE)
    foreach(src ${srcs})
      file(STRINGS ${src} hits REGEX "${macro}" LIMIT_COUNT 1)
      if(hits)
        set(named TRUE)
        break()
      endif()
    endforeach()
    if(NOT named)
      return()
    endif()
  endif()
  add_dependencies(${tests} ${program})
  vantrel_test_path(${tests} ${macro} "$<TARGET_FILE:${program}>")
endfunction()

# vantrel_benchmark(<target> SOURCES ... DEPS ...)
# ON_REQUEST leaves it out of release-check: it is built by name only (one that starts whole
# programs against the test doubles, which the Release build does not otherwise compile).
function(vantrel_benchmark target)
  cmake_parse_arguments(ARG "ON_REQUEST" "" "SOURCES;DEPS" ${ARGN})
  find_package(benchmark REQUIRED)
  if(ARG_ON_REQUEST)
    add_executable(${target} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${target} ${ARG_SOURCES})
    set_property(GLOBAL APPEND PROPERTY VANTREL_BENCHMARKS ${target})
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  target_compile_options(${target} PRIVATE ${VANTREL_TEST_DEBUG_OPTION})
  vantrel_warnings(${target})
endfunction()

# vantrel_fuzzer(<target> SOURCES ... DEPS ...): a libFuzzer target, built only with VANTREL_FUZZ
# (target fuzzers).
function(vantrel_fuzzer target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  target_compile_options(${target} PRIVATE ${VANTREL_FUZZ_COVERAGE})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  vantrel_warnings(${target})
  set_property(GLOBAL APPEND PROPERTY VANTREL_FUZZERS ${target})
endfunction()

# vantrel_seed_test_costs(<file>): a build tree without ctest's cost data (a fresh clone, or each
# tree of a CI run) starts from <file>, the measured seconds of the tests that take about a second
# or more, so that ctest -j starts the longest first and the short unit tests fill the end of the
# run. ctest reads these timings only for a test without a COST property, and from its first run
# on keeps them up to date itself; tests the file does not name (cost 0) follow in the order they
# are listed. The sanitizer trees take the same file: their tests are slower by a factor, in
# about the same order.
function(vantrel_seed_test_costs file)
  set(data ${CMAKE_BINARY_DIR}/Testing/Temporary/CTestCostData.txt)
  if(NOT EXISTS ${data})
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/Testing/Temporary)
    file(COPY_FILE ${file} ${data})
  endif()
endfunction()

# Under clang the library sources share a precompiled header of their own, one per library, and so
# do the files of each test program: the headers that at least VANTREL_LIBRARY_PCH_SHARE percent
# of its sources include (its own public headers and its dependencies', the C++ library's and the
# outside libraries'), read from the sources' #include lines when the tree is configured. Clang's unoptimised compile (the
# AddressSanitizer tree's) is nine tenths parsing and instantiating headers: a core-api batch took
# 7.5 s parsing its headers and 3.4 s loading them precompiled. Batches already see the headers
# the files before them included, so a header coming first changes no file's meaning. A source
# with compile options or definitions of its own (another language level, another -O, a macro)
# is compiled without it, since the compiled header must match the unit's flags, and so is a
# generated one (the interface's embedded files). GCC's trees do not
# take it: at -O3 the optimiser is most of a unit, and the normal build compiles every header as
# its sources include it, which keeps each file's own includes complete.
# -DVANTREL_LIBRARY_PCH=OFF parses them in every unit.
option(VANTREL_LIBRARY_PCH "Precompile each library's and test program's common headers under clang" ON)
set(VANTREL_LIBRARY_PCH_SHARE 15 CACHE STRING
    "Percent of a library's sources that must include a header for its precompiled header")

# vantrel_library_pchs(): called once every library and test program is made, so that the sources'
# own properties (set by the libraries' CMakeLists.txt after vantrel_library) are known. A test
# program's header adds its files' common headers to gtest's and gmock's, but for the test
# support headers (vantrel/testing/): some of those open namespaces named testing inside the
# project's own, and a test file in one of them that means the outer one would find the inner.
function(vantrel_library_pchs)
  if(NOT VANTREL_LIBRARY_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_property(libraries GLOBAL PROPERTY VANTREL_LIBRARIES)
  get_property(test_programs GLOBAL PROPERTY VANTREL_ASAN_TESTS)
  foreach(target ${libraries} ${test_programs})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(srcs ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    set(headers "")
    set(count 0)
    foreach(src ${srcs})
      if(NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${src})
        set(src ${dir}/${src})
      endif()
      get_property(defs SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY COMPILE_DEFINITIONS)
      get_property(opts SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY COMPILE_OPTIONS)
      get_property(skip SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY SKIP_PRECOMPILE_HEADERS)
      get_property(generated SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY GENERATED)
      if(skip)
        continue()
      endif()
      if(defs OR opts OR generated OR NOT EXISTS ${src})
        set_property(SOURCE ${src} TARGET_DIRECTORY ${target} PROPERTY SKIP_PRECOMPILE_HEADERS ON)
        continue()
      endif()
      math(EXPR count "${count} + 1")
      file(STRINGS ${src} lines REGEX "^#include (<[^>]+>|\"vantrel/[^\"]+\")")
      list(REMOVE_DUPLICATES lines)
      foreach(line ${lines})
        string(REGEX REPLACE "^#include ([<\"][^>\"]+[>\"]).*" "\\1" header "${line}")
        if(header MATCHES "^(\"vantrel/testing/|<gtest/|<gmock/)")
          continue()
        endif()
        string(MD5 key "${target} ${header}")
        if(NOT DEFINED uses_${key})
          set(uses_${key} 0)
          list(APPEND headers "${header}")
        endif()
        math(EXPR uses_${key} "${uses_${key}} + 1")
      endforeach()
    endforeach()
    set(chosen "")
    math(EXPR least "${count} * ${VANTREL_LIBRARY_PCH_SHARE}")
    foreach(header ${headers})
      string(MD5 key "${target} ${header}")
      math(EXPR share "${uses_${key}} * 100")
      if(uses_${key} GREATER 1 AND NOT share LESS least)
        list(APPEND chosen "${header}")
      endif()
    endforeach()
    if(chosen)
      target_precompile_headers(${target} PRIVATE ${chosen})
    endif()
  endforeach()
endfunction()
