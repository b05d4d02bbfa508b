/* Loaded into a qlnd built with -finstrument-functions by qlnd-layout.py:
   each process appends the address of every function it enters for the
   first time (as an offset from the program's load address, 8 bytes, host
   order) to $QLN_LAYOUT_DIR/<program>.<parent's pid>.<pid>. A forked process starts a file
   of its own, so an engine's file holds what it ran after the fork. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define HOOK __attribute__((no_instrument_function))
#define SLOTS (1u << 17)

static uintptr_t seen[SLOTS];
static pid_t owner;
static int out = -1;
static uintptr_t base;
static int busy;

HOOK static int MainProgram(struct dl_phdr_info* info, size_t size, void* data) {
  (void)size;
  (void)data;
  base = info->dlpi_addr;
  return 1;
}

HOOK static void StartFile(pid_t pid) {
  owner = pid;
  memset(seen, 0, sizeof seen);
  if (out >= 0) close(out);
  const char* dir = getenv("QLN_LAYOUT_DIR");
  char path[4096];
  snprintf(path, sizeof path, "%s/%s.%d.%d", dir ? dir : "/tmp", program_invocation_short_name, (int)getppid(),
           (int)pid);
  out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (base == 0) dl_iterate_phdr(MainProgram, NULL);
}

HOOK void __cyg_profile_func_enter(void* fn, void* site) {
  (void)site;
  if (busy) return;
  busy = 1;
  const int saved = errno;
  const pid_t pid = getpid();
  if (pid != owner) StartFile(pid);
  const uintptr_t address = (uintptr_t)fn;
  for (uint32_t slot = (uint32_t)((address >> 4) * 2654435761u);; ++slot) {
    slot &= SLOTS - 1;
    if (seen[slot] == address) break;
    if (seen[slot] == 0) {
      seen[slot] = address;
      const uint64_t offset = address - base;
      if (out >= 0 && write(out, &offset, sizeof offset) != sizeof offset) {
        close(out);
        out = -1;
      }
      break;
    }
  }
  errno = saved;
  busy = 0;
}

HOOK void __cyg_profile_func_exit(void* fn, void* site) {
  (void)fn;
  (void)site;
}
