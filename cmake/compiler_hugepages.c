// Preloaded into the compiler's processes (CMakeLists.txt, VANTREL_COMPILER_HUGEPAGES): asks for
// transparent huge pages on each large anonymous mapping. GCC keeps its trees in a garbage-collected
// heap it maps itself, 2 MiB at a time, past glibc's malloc (whose own huge-page setting,
// scripts/hugepages, therefore leaves it in 4 KiB pages where the kernel's setting is "madvise"): a
// page fault and a TLB entry for every 4 KiB of a heap that reaches 1.5 GiB.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/types.h>

typedef void *(*mmap_function)(void *, size_t, int, int, int, off_t);

static const size_t huge_page_size = (size_t)2 << 20;

void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset) {
  // Found on the first call; a second thread racing it finds the same function.
  static mmap_function found;
  mmap_function next_mmap = __atomic_load_n(&found, __ATOMIC_ACQUIRE);
  if (next_mmap == NULL) {
    next_mmap = (mmap_function)dlsym(RTLD_NEXT, "mmap");
    if (next_mmap == NULL) {
      errno = ENOSYS;
      return MAP_FAILED;
    }
    __atomic_store_n(&found, next_mmap, __ATOMIC_RELEASE);
  }
  void *mapped = next_mmap(address, length, protection, flags, fd, offset);
  if (mapped != MAP_FAILED && (flags & MAP_ANONYMOUS) && (flags & MAP_PRIVATE) &&
      (protection & PROT_WRITE) && length >= huge_page_size) {
    // Advice only: a kernel without transparent huge pages refuses it and the mapping stays as is.
    int saved = errno;
    madvise(mapped, length, MADV_HUGEPAGE);
    errno = saved;
  }
  return mapped;
}

void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset)
    __attribute__((alias("mmap")));
