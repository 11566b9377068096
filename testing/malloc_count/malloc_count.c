// LD_PRELOAD helper for the benchmarks and the allocation-count tests: counts
// malloc, calloc and realloc calls of a process, and the aligned ones
// (aligned_alloc, posix_memalign, memalign), which the C library serves from
// the same heap without passing through the malloc seen here: Asio takes its
// handler blocks that way. SIGUSR2 appends the current count as one line to
// the file named by MALLOC_COUNT_FILE.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <unistd.h>

extern void* __libc_malloc(size_t);
extern void* __libc_calloc(size_t, size_t);
extern void* __libc_realloc(void*, size_t);
extern void* __libc_memalign(size_t, size_t);

static atomic_ulong calls;

void* malloc(size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_realloc(p, n);
}

void* aligned_alloc(size_t align, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_memalign(align, n);
}
void* memalign(size_t align, size_t n) {
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  if (align == 0 || align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  atomic_fetch_add_explicit(&calls, 1, memory_order_relaxed);
  void* p = __libc_memalign(align, n);
  if (p == NULL) return ENOMEM;
  *out = p;
  return 0;
}

static const char* path;

static void report(int sig) {
  (void)sig;
  if (!path) return;
  char buf[32];
  int i = sizeof buf;
  buf[--i] = '\n';
  unsigned long v = atomic_load(&calls);
  do {
    buf[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v && i > 0);
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd >= 0) {
    (void)!write(fd, buf + i, sizeof buf - (size_t)i);
    close(fd);
  }
}

__attribute__((constructor)) static void install(void) {
  path = getenv("MALLOC_COUNT_FILE");
  struct sigaction sa = {0};
  sa.sa_handler = report;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR2, &sa, 0);
}
