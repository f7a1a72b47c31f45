/* Stands in for streamlink, run as "<this> -m streamlink ... <link> <qualities> -o <file>",
 * and for Dependencies/ffmpeg (any other first argument). Written in C and built without
 * sanitizers so that hundreds of them start fast and stay small.
 *
 * Every run first appends one line to the file named by KESTROLA_FAKE_LOG (when set): its
 * role ("streamlink" or "ffmpeg"), its pid, then its arguments, all separated by tabs.
 * streamlink: a link beginning with "offline" ends at once, as streamlink does when nobody
 * is live; one beginning with "silent" creates the output file and never writes to it; any
 * other link appends 256 bytes to the output file every 200 ms, forever. A link containing
 * "/media/" appends the whole file named by KESTROLA_FAKE_MEDIA instead (a short MPEG-TS the
 * test made), so that the recording is real media that ffmpeg can convert.
 * ffmpeg: waits forever, as a long conversion does; with KESTROLA_FAKE_CONVERT_MS set, it
 * converts instead: after that many milliseconds it writes "converted" to its output file
 * (the last argument) and exits 0.
 * With KESTROLA_FAKE_IGNORE_TERM set, SIGTERM is ignored, so only SIGKILL ends it. */
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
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

/* Reads the whole file into the buffer; answers its size, or -1. */
static ssize_t ReadSample(const char* path, char* buffer, size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer + used, size - used);
    if (got <= 0) break;
    used += (size_t)got;
  }
  close(fd);
  return used > 0 && used < size ? (ssize_t)used : -1;
}

static int Convert(const char* delay, const char* output) {
  SleepMs(atol(delay));
  const int fd = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const ssize_t wrote = write(fd, "converted", 9);
  return close(fd) == 0 && wrote == 9 ? 0 : 1;
}

static int Record(const char* link, const char* output) {
  if (strncmp(link, "offline", 7) == 0) return 1;
  if (strncmp(link, "silent", 6) == 0) {
    const int fd = open(output, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    for (;;) pause();
  }
  static char block[1 << 20];
  ssize_t length = 256;
  memset(block, 'v', (size_t)length);
  if (strstr(link, "/media/") != NULL) {
    const char* sample = getenv("KESTROLA_FAKE_MEDIA");
    length = sample != NULL ? ReadSample(sample, block, sizeof block) : -1;
    if (length < 0) return 3;
  }
  for (;;) {
    const int fd = open(output, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    const ssize_t wrote = write(fd, block, (size_t)length);
    close(fd);
    if (wrote != length) return 1;
    SleepMs(200);
  }
}

int main(int argc, char** argv) {
  if (getenv("KESTROLA_FAKE_IGNORE_TERM") != NULL) signal(SIGTERM, SIG_IGN);
  const int streamlink = argc > 2 && strcmp(argv[1], "-m") == 0;
  LogRun(streamlink ? "streamlink" : "ffmpeg", argc, argv);
  if (!streamlink) {
    const char* delay = getenv("KESTROLA_FAKE_CONVERT_MS");
    if (delay != NULL && argc > 1) return Convert(delay, argv[argc - 1]);
    for (;;) pause();
  }
  /* ... <link> <qualities> -o <file> */
  if (argc < 6 || strcmp(argv[argc - 2], "-o") != 0) return 2;
  return Record(argv[argc - 4], argv[argc - 1]);
}
