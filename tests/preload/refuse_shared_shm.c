// Preloaded into a program under test (LD_PRELOAD): a shared mapping of any file whose name
// ends in "-shm" fails with ENODEV, as on file systems that give no shared memory (some FUSE
// file systems, 9p, shared folders of virtual machines). Everything else maps as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

static int names_shm_file(int fd) {
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length < 4) return 0;
  return memcmp(target + length - 4, "-shm", 4) == 0;
}

typedef void* (*map_call)(void*, size_t, int, int, int, off_t);

static void* map_unless_shm(map_call real, void* address, size_t length, int protection,
                            int flags, int fd, off_t offset) {
  if (fd >= 0 && (flags & MAP_SHARED) != 0 && names_shm_file(fd)) {
    errno = ENODEV;
    return MAP_FAILED;
  }
  return real(address, length, protection, flags, fd, offset);
}

// dlsym gives an object pointer; copying its bytes keeps ISO C's pedantic rules.
static map_call next_map_call(const char* name) {
  map_call call = NULL;
  void* found = dlsym(RTLD_NEXT, name);
  memcpy(&call, &found, sizeof call);
  return call;
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static map_call real;
  if (real == NULL) real = next_map_call("mmap");
  return map_unless_shm(real, address, length, protection, flags, fd, offset);
}

void* mmap64(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
  static map_call real;
  if (real == NULL) real = next_map_call("mmap64");
  return map_unless_shm(real, address, length, protection, flags, fd, offset);
}
