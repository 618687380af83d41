#!/usr/bin/env bash
# The compilers' preload (cmake/compiler_hugepages.c): a program it is loaded into gets huge pages
# asked for ("hg" among the mapping's VmFlags in /proc/self/smaps) on an anonymous writable mapping
# of 2 MiB or more, and on nothing smaller, on no read-only one and on no file; the mapping and
# errno are what mmap gave. Without the preload no mapping has it.
set -euo pipefail
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
source "$(dirname "$0")/expect.sh"
[ -e /sys/kernel/mm/transparent_hugepage/enabled ] ||
  cannot_run "this kernel has no transparent huge pages: nothing to check"
scratch_dir

cc -O2 -shared -fPIC -Wall -Wextra -Werror -o "$dir/libpreload.so" "$source_dir/cmake/compiler_hugepages.c"
cat >"$dir/probe.c" <<'PROBE'
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

// Prints, for each mapping made here, whether smaps shows huge pages asked for on it.
static int advised(void *start) {
  FILE *smaps = fopen("/proc/self/smaps", "r");
  char line[512];
  int inside = 0, found = -1;
  unsigned long wanted = (unsigned long)start;
  while (smaps && fgets(line, sizeof line, smaps)) {
    unsigned long from, to;
    if (sscanf(line, "%lx-%lx ", &from, &to) == 2) inside = from <= wanted && wanted < to;
    else if (inside && strncmp(line, "VmFlags:", 8) == 0) found = strstr(line, " hg") != NULL;
  }
  if (smaps) fclose(smaps);
  return found;
}

int main(int argc, char **argv) {
  (void)argc;
  size_t mib = (size_t)1 << 20;
  int fd = open(argv[1], O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ftruncate(fd, 8 * mib) != 0) return 2;
  struct { const char *name; size_t length; int protection; int flags; int fd; } cases[] = {
      {"anonymous 8 MiB", 8 * mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1},
      {"anonymous 2 MiB", 2 * mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1},
      {"anonymous 1 MiB", mib, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1},
      {"read-only 8 MiB", 8 * mib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1},
      {"file 8 MiB", 8 * mib, PROT_READ | PROT_WRITE, MAP_SHARED, fd},
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    errno = 1234;
    void *p = mmap(NULL, cases[i].length, cases[i].protection, cases[i].flags, cases[i].fd, 0);
    if (p == MAP_FAILED) return 3;
    int errno_kept = errno == 1234;
    if (cases[i].protection & PROT_WRITE) memset(p, 1, cases[i].length);
    printf("%s: %s%s\n", cases[i].name, advised(p) == 1 ? "huge" : "plain",
           errno_kept ? "" : " (errno changed)");
  }
  errno = 0;
  void *refused = mmap(NULL, 8 * mib, PROT_READ, MAP_PRIVATE, -1, 0);
  printf("bad descriptor: %s %s\n", refused == MAP_FAILED ? "failed" : "mapped",
         errno == EBADF ? "EBADF" : strerror(errno));
  return 0;
}
PROBE
cc -O2 -Wall -Wextra -Werror -o "$dir/probe" "$dir/probe.c"

# The probe's lines when the two large writable anonymous mappings show $1.
expected() {
  printf '%s\n' "anonymous 8 MiB: $1" "anonymous 2 MiB: $1" "anonymous 1 MiB: plain" \
    "read-only 8 MiB: plain" "file 8 MiB: plain" "bad descriptor: failed EBADF"
}
expect "without the preload" "$(expected plain)" "$("$dir/probe" "$dir/file")"
expect "with the preload" "$(expected huge)" "$(LD_PRELOAD="$dir/libpreload.so" "$dir/probe" "$dir/file")"
[ "$failures" = 0 ]
