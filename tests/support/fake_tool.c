/* Stands in for streamlink, run as "<this> -m streamlink ... <link> <qualities> -o <file>",
 * and for Dependencies/ffmpeg (any other first argument). Written in C and built without
 * sanitizers so that hundreds of them start fast and stay small.
 *
 * Every run first appends one line to the file named by KESTROLA_FAKE_LOG (when set): its
 * role ("streamlink" or "ffmpeg"), its pid, then its arguments, all separated by tabs.
 * streamlink: a link beginning with "offline" ends at once, as streamlink does when nobody
 * is live; any other link appends 256 bytes to the output file every 200 ms, forever.
 * ffmpeg: waits forever, as a long conversion does.
 * With KESTROLA_FAKE_IGNORE_TERM set, SIGTERM is ignored, so only SIGKILL ends it. */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static void Append(char* line, size_t* used, size_t size, const char* text) {
  const size_t length = strlen(text);
  if (*used + length + 1 >= size) return;
  memcpy(line + *used, text, length);
  *used += length;
}

/* One write with O_APPEND, so that lines of concurrent runs never interleave. */
static void LogRun(const char* role, int argc, char** argv) {
  const char* path = getenv("KESTROLA_FAKE_LOG");
  if (path == NULL) return;
  static char line[65536];
  size_t used = 0;
  char pid[32];
  Append(line, &used, sizeof line, role);
  Append(line, &used, sizeof line, "\t");
  char* end = pid + sizeof pid - 1;
  *end = '\0';
  long value = (long)getpid();
  do {
    *--end = (char)('0' + value % 10);
    value /= 10;
  } while (value > 0);
  Append(line, &used, sizeof line, end);
  for (int i = 1; i < argc; ++i) {
    Append(line, &used, sizeof line, "\t");
    Append(line, &used, sizeof line, argv[i]);
  }
  line[used++] = '\n';
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (write(fd, line, used) < 0) {
    /* A lost log line shows up as a missing run in the test. */
  }
  close(fd);
}

static void SleepMs(long ms) {
  struct timespec span = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&span, &span) != 0) {
  }
}

static int Record(const char* link, const char* output) {
  if (strncmp(link, "offline", 7) == 0) return 1;
  char block[256];
  memset(block, 'v', sizeof block);
  for (;;) {
    const int fd = open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    const ssize_t wrote = write(fd, block, sizeof block);
    close(fd);
    if (wrote != (ssize_t)sizeof block) return 1;
    SleepMs(200);
  }
}

int main(int argc, char** argv) {
  if (getenv("KESTROLA_FAKE_IGNORE_TERM") != NULL) signal(SIGTERM, SIG_IGN);
  const int streamlink = argc > 2 && strcmp(argv[1], "-m") == 0;
  LogRun(streamlink ? "streamlink" : "ffmpeg", argc, argv);
  if (!streamlink) {
    for (;;) pause();
  }
  /* ... <link> <qualities> -o <file> */
  if (argc < 6 || strcmp(argv[argc - 2], "-o") != 0) return 2;
  return Record(argv[argc - 4], argv[argc - 1]);
}
