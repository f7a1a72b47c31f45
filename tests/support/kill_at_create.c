/* Preloaded (LD_PRELOAD) into a program under test: the program kills itself with SIGKILL the
 * moment it has created a file exclusively (O_CREAT|O_EXCL) whose name contains the text of
 * KESTROLA_KILL_AT, so that a test finds on the disk what a crash at exactly that point
 * leaves. Built without sanitizers, like the fake tool. */
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef int (*OpenFunction)(const char*, int, ...);
typedef int (*OpenAtFunction)(int, const char*, int, ...);

static void KillIfMarked(const char* path, int flags, int fd) {
  const char* mark = getenv("KESTROLA_KILL_AT");
  if (fd < 0 || mark == NULL || mark[0] == '\0' || path == NULL) return;
  if ((flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL)) return;
  const char* slash = strrchr(path, '/');
  if (strstr(slash != NULL ? slash + 1 : path, mark) != NULL) kill(getpid(), SIGKILL);
}

/* The next definition of the function, the C library's: copied, as ISO C has no cast from an
 * object pointer to a function pointer. */
static void Resolve(void* function, size_t size, const char* name) {
  void* symbol = dlsym(RTLD_NEXT, name);
  memcpy(function, (const void*)&symbol, size);
}

static mode_t ModeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(arguments, mode_t) : 0;
}

#define OPEN_LIKE(name)                                          \
  int name(const char* path, int flags, ...) {                   \
    va_list arguments;                                           \
    va_start(arguments, flags);                                  \
    const mode_t mode = ModeOf(flags, arguments);                \
    va_end(arguments);                                           \
    static OpenFunction real = NULL;                             \
    if (real == NULL) Resolve((void*)&real, sizeof real, #name); \
    const int fd = real(path, flags, mode);                      \
    KillIfMarked(path, flags, fd);                               \
    return fd;                                                   \
  }

#define OPENAT_LIKE(name)                                        \
  int name(int dir, const char* path, int flags, ...) {          \
    va_list arguments;                                           \
    va_start(arguments, flags);                                  \
    const mode_t mode = ModeOf(flags, arguments);                \
    va_end(arguments);                                           \
    static OpenAtFunction real = NULL;                           \
    if (real == NULL) Resolve((void*)&real, sizeof real, #name); \
    const int fd = real(dir, path, flags, mode);                 \
    KillIfMarked(path, flags, fd);                               \
    return fd;                                                   \
  }

OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)
