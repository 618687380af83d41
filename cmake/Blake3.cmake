# BLAKE3's official C implementation, from the sources Debian ships in librust-blake3-dev:
# portable code plus the x86-64 SSE2, SSE4.1, AVX2 and AVX-512 assembly, chosen at run time.
file(GLOB _blake3_dirs /usr/share/cargo/registry/blake3-*/c)
list(SORT _blake3_dirs)
list(GET _blake3_dirs -1 BLAKE3_C_DIR)
if(NOT EXISTS ${BLAKE3_C_DIR}/blake3.h)
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev")
endif()
enable_language(ASM)
add_library(vantrel-blake3 STATIC
  ${BLAKE3_C_DIR}/blake3.c
  ${BLAKE3_C_DIR}/blake3_dispatch.c
  ${BLAKE3_C_DIR}/blake3_portable.c
  ${BLAKE3_C_DIR}/blake3_sse2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_sse41_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx2_x86-64_unix.S
  ${BLAKE3_C_DIR}/blake3_avx512_x86-64_unix.S)
set_target_properties(vantrel-blake3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vantrel-blake3 SYSTEM PUBLIC ${BLAKE3_C_DIR})
add_library(vantrel::blake3 ALIAS vantrel-blake3)
