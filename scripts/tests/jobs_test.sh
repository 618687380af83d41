#!/usr/bin/env bash
# scripts/jobs: one job per 2 GiB of MemAvailable (VANTREL_JOB_MIB MiB when given), at least 1, at
# most the cores; VANTREL_JOBS wins. With VANTREL_JOB_PEAKS: the most jobs whose largest unit
# peaks together fit.
# scripts/build prints the count and builds with it, through scripts/hugepages (run against a cmake
# stand-in that records its arguments and GLIBC_TUNABLES).
set -euo pipefail
scripts_dir="$(cd "$(dirname "$0")/.." && pwd)"
jobs_script="$scripts_dir/jobs"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cores=$(nproc)
source "$(dirname "$0")/expect.sh"
meminfo() {  # <MemAvailable in KiB>
  printf 'MemTotal:       67108864 kB\nMemFree:         1000000 kB\nMemAvailable:   %s kB\n' "$1" >"$dir/meminfo"
}
min() { echo $(( $1 < $2 ? $1 : $2 )); }

meminfo $((8 * 1024 * 1024))
expect "8 GiB available" "$(min 4 "$cores")" "$(env -u VANTREL_JOBS -u VANTREL_JOB_MIB MEMINFO="$dir/meminfo" "$jobs_script")"
meminfo $((23 * 1024 * 1024))
expect "23 GiB available" "$(min 11 "$cores")" "$(env -u VANTREL_JOBS -u VANTREL_JOB_MIB MEMINFO="$dir/meminfo" "$jobs_script")"
meminfo $((1024 * 1024))
expect "1 GiB available" 1 "$(env -u VANTREL_JOBS -u VANTREL_JOB_MIB MEMINFO="$dir/meminfo" "$jobs_script")"
meminfo $((1024 * 1024 * 1024))
expect "1 TiB available" "$cores" "$(env -u VANTREL_JOBS -u VANTREL_JOB_MIB MEMINFO="$dir/meminfo" "$jobs_script")"
printf 'MemTotal: 1 kB\n' >"$dir/meminfo"
expect "no MemAvailable line" 1 "$(env -u VANTREL_JOBS -u VANTREL_JOB_MIB MEMINFO="$dir/meminfo" "$jobs_script")"
meminfo $((10 * 1024 * 1024))
expect "10 GiB at 2.5 GiB a job" "$(min 4 "$cores")" \
  "$(env -u VANTREL_JOBS VANTREL_JOB_MIB=2560 MEMINFO="$dir/meminfo" "$jobs_script")"
# A build beside tests (scripts/test) keeps their memory back: 10 GiB less 2 or 9 GiB.
expect "10 GiB, 2 GiB kept back" "$(min 4 "$cores")" \
  "$(env -u VANTREL_JOBS -u VANTREL_JOB_MIB VANTREL_JOB_RESERVE_MIB=2048 MEMINFO="$dir/meminfo" "$jobs_script")"
expect "10 GiB, 9 GiB kept back" 1 \
  "$(env -u VANTREL_JOBS -u VANTREL_JOB_MIB VANTREL_JOB_RESERVE_MIB=9216 MEMINFO="$dir/meminfo" "$jobs_script")"
expect "VANTREL_JOB_RESERVE_MIB=none refused without peaks" 2 \
  "$(env -u VANTREL_JOBS -u VANTREL_JOB_MIB VANTREL_JOB_RESERVE_MIB=none MEMINFO="$dir/meminfo" "$jobs_script" 2>/dev/null; echo $?)"
expect "VANTREL_JOB_MIB=none refused" 2 \
  "$(env -u VANTREL_JOBS VANTREL_JOB_MIB=none MEMINFO="$dir/meminfo" "$jobs_script" 2>/dev/null; echo $?)"
# Peaks of 2,400, 2,000 and 1,000 MiB (and a line without a figure): the fourth job and later
# count at 1,000; no reserve, then the default 2,048 MiB kept back.
printf '2000 b.cpp\n# measured by hand\n2400 a.cpp\n1000 c.cpp\n' >"$dir/peaks"
for case in "4400 2" "4399 1" "5400 3" "6400 4" "100 1"; do
  set -- $case
  meminfo $(( $1 * 1024 ))
  expect "peaks with $1 MiB available" "$(min "$2" "$cores")" \
    "$(env -u VANTREL_JOBS VANTREL_JOB_RESERVE_MIB=0 VANTREL_JOB_PEAKS="$dir/peaks" MEMINFO="$dir/meminfo" "$jobs_script")"
done
for case in "6448 2" "6447 1" "8448 4"; do
  set -- $case
  meminfo $(( $1 * 1024 ))
  expect "peaks with $1 MiB available, 2,048 kept back" "$(min "$2" "$cores")" \
    "$(env -u VANTREL_JOBS -u VANTREL_JOB_RESERVE_MIB VANTREL_JOB_PEAKS="$dir/peaks" MEMINFO="$dir/meminfo" "$jobs_script")"
done
expect "VANTREL_JOB_RESERVE_MIB=none refused" 2 \
  "$(env -u VANTREL_JOBS VANTREL_JOB_RESERVE_MIB=none VANTREL_JOB_PEAKS="$dir/peaks" MEMINFO="$dir/meminfo" "$jobs_script" 2>/dev/null; echo $?)"
meminfo $((1024 * 1024 * 1024))
expect "peaks with 1 TiB available" "$cores" \
  "$(env -u VANTREL_JOBS VANTREL_JOB_PEAKS="$dir/peaks" MEMINFO="$dir/meminfo" "$jobs_script")"
printf '# nothing measured\n' >"$dir/no-peaks"
expect "a peaks file without figures refused" 2 \
  "$(env -u VANTREL_JOBS VANTREL_JOB_PEAKS="$dir/no-peaks" MEMINFO="$dir/meminfo" "$jobs_script" 2>/dev/null; echo $?)"
expect "a missing peaks file refused" 2 \
  "$(env -u VANTREL_JOBS VANTREL_JOB_PEAKS="$dir/absent" MEMINFO="$dir/meminfo" "$jobs_script" 2>/dev/null; echo $?)"
meminfo $((1024 * 1024))
expect "VANTREL_JOBS=2" 2 "$(VANTREL_JOBS=2 MEMINFO="$dir/meminfo" "$jobs_script")"

mkdir -p "$dir/bin"
printf '#!/bin/sh\necho "$*" >>"%s/cmake.log"\necho "$1 ${GLIBC_TUNABLES:-none}" >>"%s/tunables.log"\n' \
  "$dir" "$dir" >"$dir/bin/cmake"
chmod +x "$dir/bin/cmake"
out=$(PATH="$dir/bin:$PATH" VANTREL_JOBS=2 BUILD_DIR="$dir/b" env -u GLIBC_TUNABLES "$scripts_dir/build")
expect "scripts/build prints its count" "build: $dir/b with 2 jobs" "$out"
expect "scripts/build builds with it" 1 "$(grep -c -- "--build $dir/b -j 2\$" "$dir/cmake.log")"
# The build (not the configure) asks glibc's malloc for huge pages, keeping a setting already
# made; VANTREL_BUILD_HUGEPAGES=0 leaves the environment as it is.
expect "the configure as it was" "-S none" "$(sed -n 1p "$dir/tunables.log")"
expect "the build with huge pages" "--build glibc.malloc.hugetlb=1" "$(sed -n 2p "$dir/tunables.log")"
PATH="$dir/bin:$PATH" VANTREL_JOBS=2 BUILD_DIR="$dir/b" GLIBC_TUNABLES=glibc.malloc.arena_max=2 \
  "$scripts_dir/build" >/dev/null
expect "a setting already made kept" "--build glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1" \
  "$(sed -n 4p "$dir/tunables.log")"
PATH="$dir/bin:$PATH" VANTREL_JOBS=2 BUILD_DIR="$dir/b" GLIBC_TUNABLES=glibc.malloc.hugetlb=0 \
  "$scripts_dir/build" >/dev/null
expect "a hugetlb setting already made wins" "--build glibc.malloc.hugetlb=0" \
  "$(sed -n 6p "$dir/tunables.log")"
PATH="$dir/bin:$PATH" VANTREL_JOBS=2 BUILD_DIR="$dir/b" VANTREL_BUILD_HUGEPAGES=0 env -u GLIBC_TUNABLES \
  "$scripts_dir/build" >/dev/null
expect "VANTREL_BUILD_HUGEPAGES=0" "--build none" "$(sed -n 8p "$dir/tunables.log")"
exit $(( failures > 0 ))
