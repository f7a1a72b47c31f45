/* Stands in for streamlink, run as "<this> -m streamlink ... <link> <qualities> -o <file>",
 * and for Dependencies/ffmpeg (any other first argument). Written in C and built without
 * sanitizers so that hundreds of them start fast and stay small.
 *
 * Every run first appends one line to the file named by KESTROLA_FAKE_LOG (when set): its
 * role ("streamlink" or "ffmpeg"), its pid, then its arguments, all separated by tabs.
 *
 * streamlink does what its mode says. The mode is the link's last "/" part when that names
 * a mode (a link beginning with "offline" is always offline), else KESTROLA_FAKE_STREAMLINK,
 * else "grow":
 *   grow     appends 256 bytes to the output file every 200 ms, forever; a link containing
 *            "/media/" appends the whole file named by KESTROLA_FAKE_MEDIA instead (a short
 *            MPEG-TS the test made), so that the recording is media ffmpeg can convert
 *   stall    writes FAKE_RECORDED_BYTES once, then runs on without writing
 *   short    writes FAKE_RECORDED_BYTES and exits with 0
 *   empty    creates an empty output file, then runs on
 *   silent   runs on without creating the file
 *   exit     exits with 0 at once, without a file
 *   offline  exits with 1 at once, as streamlink does when nobody is live
 *   family   starts a child in its process group that logs itself as role "child", then
 *            both run on
 *
 * ffmpeg does what KESTROLA_FAKE_FFMPEG says, to the output file (the last argument):
 *   ok       writes "converted"             slow      the same after one second
 *   copy     copies the "-i" file to it     slowcopy  the same after one second
 *   (of a "subfile,,start,S,end,E,,:path" input only those bytes, as ffmpeg reads it)
 *   (slow and slowcopy wait KESTROLA_FAKE_CONVERT_MS milliseconds instead when it is set)
 * (what "ok" and "copy" write is wrapped in the smallest whole MP4 or Matroska file when the
 * output's extension names one)
 *   fail     writes "partial", exits 1      signal    writes "partial", dies of SIGKILL
 *   empty    creates it empty               nothing   exits with 0 at once
 *   tailcut  fails like a stream copy of a recording cut inside its last segment ("partial",
 *            exit 1) unless told to drop damaged packets ("+discardcorrupt"), then "converted"
 *   real     runs /usr/bin/ffmpeg with the same arguments and, once it has ended, deletes the
 *            file named by KESTROLA_FAKE_FILLER: the disk that ffmpeg found full has room
 *            again by the time anyone looks; exits as ffmpeg did
 *   onepick  runs /usr/bin/ffmpeg with the same arguments less every "-map" and its stream,
 *            so that ffmpeg keeps one stream of each kind, as it does unasked; exits as it did
 *   recode   runs /usr/bin/ffmpeg with the same arguments but "-c:a" "mp2" for "-c:a" "copy":
 *            every audio track in another codec, as when ffmpeg takes a stream for another
 *            codec than it is; exits as ffmpeg did
 *   nojoin   runs /usr/bin/ffmpeg on the recording itself where it was told to join pieces of
 *            it (the concat list of a data URL): the one timeline of the mov demuxer, which
 *            squashes a restarted one; exits as ffmpeg did
 *   squash   runs /usr/bin/ffmpeg with "-itsscale" "0.5" before its input: every track in half
 *            its time; exits as ffmpeg did
 *   cut      runs /usr/bin/ffmpeg with "-t" "1" before its output: every track cut at a
 *            second; exits as ffmpeg did
 * and without it waits forever, as a long conversion does; or, with KESTROLA_FAKE_CONVERT_MS
 * set, writes "converted" after that many milliseconds.
 *
 * With KESTROLA_FAKE_IGNORE_TERM set, SIGTERM is ignored, so only SIGKILL ends it. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FAKE_RECORDED_BYTES "recorded bytes"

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

static void RunOn(void) {
  for (;;) pause();
}

/* Writes the bytes at the end of the file (or in place of its content); answers 0 on success. */
static int WriteBytes(const char* path, const char* bytes, size_t length, int append) {
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) return 1;
  const ssize_t wrote = length == 0 ? 0 : write(fd, bytes, length);
  close(fd);
  return wrote == (ssize_t)length ? 0 : 1;
}

static void PutBigEndian(unsigned char* at, unsigned long long value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    at[i] = (unsigned char)(value & 0xFF);
    value >>= 8;
  }
}

static int EndsWith(const char* text, const char* end) {
  const size_t length = strlen(text);
  return length >= strlen(end) && strcmp(text + length - strlen(end), end) == 0;
}

/* Samples of the one video track of a conversion, one a second: as many as a recording of
 * the tests could hold, so that the program's check finds it carries every frame and second of
 * any recording made of TinyTransportStream pieces (tests/support/TestMedia.h). */
#define FAKE_SAMPLES 1000

/* A conversion: the payload wrapped in the smallest whole container its extension names
 * (an MP4 with its index after the media data, a Matroska file with info, tracks and one
 * cluster) holding one video track of FAKE_SAMPLES samples over as many seconds, so that the
 * program's check of a finished conversion accepts it; any other extension gets the payload
 * alone. tests/support reads the payload back. */
static int WriteConversion(const char* path, const char* payload, size_t length) {
  unsigned char head[128];
  static unsigned char tail[FAKE_SAMPLES * 6 + 64];
  size_t headLength = 0;
  size_t tailLength = 0;
  memset(head, 0, sizeof head);
  memset(tail, 0, sizeof tail);
  if (EndsWith(path, ".mp4")) {
    static const unsigned char ftyp[16] = {0,   0,   0,   16,  'f', 't', 'y', 'p',
                                           'i', 's', 'o', 'm', 0,   0,   2,   0};
    memcpy(head, ftyp, sizeof ftyp);
    PutBigEndian(head + 16, 8 + length, 4);
    memcpy(head + 20, "mdat", 4);
    headLength = 24;
    /* moov: mvhd, then trak > mdia > (mdhd, hdlr "vide", minf > stbl > (stts, stco with one
     * chunk at the media data)). */
    static const char* const path_[] = {"trak", "mdia"};
    const unsigned stbl = 8 + 24 + 20, minf = 8 + stbl, mdia = 8 + 32 + 33 + minf;
    const unsigned sizes[] = {8 + mdia, mdia};
    PutBigEndian(tail, 8 + 12 + sizes[0], 4);
    memcpy(tail + 4, "moov", 4);
    PutBigEndian(tail + 8, 12, 4);
    memcpy(tail + 12, "mvhd", 4);
    size_t at = 20;
    for (int level = 0; level < 2; ++level) {
      PutBigEndian(tail + at, sizes[level], 4);
      memcpy(tail + at + 4, path_[level], 4);
      at += 8;
    }
    PutBigEndian(tail + at, 32, 4); /* mdhd: version 0, times, timescale 1, duration */
    memcpy(tail + at + 4, "mdhd", 4);
    PutBigEndian(tail + at + 20, 1, 4);
    PutBigEndian(tail + at + 24, FAKE_SAMPLES, 4);
    at += 32;
    PutBigEndian(tail + at, 33, 4); /* hdlr: version, pre-defined, type, reserved, name */
    memcpy(tail + at + 4, "hdlr", 4);
    memcpy(tail + at + 16, "vide", 4);
    at += 33;
    PutBigEndian(tail + at, minf, 4);
    memcpy(tail + at + 4, "minf", 4);
    PutBigEndian(tail + at + 8, stbl, 4);
    memcpy(tail + at + 12, "stbl", 4);
    at += 16;
    PutBigEndian(tail + at, 24, 4); /* stts: one run of FAKE_SAMPLES samples of 1 tick */
    memcpy(tail + at + 4, "stts", 4);
    PutBigEndian(tail + at + 12, 1, 4);
    PutBigEndian(tail + at + 16, FAKE_SAMPLES, 4);
    PutBigEndian(tail + at + 20, 1, 4);
    at += 24;
    PutBigEndian(tail + at, 20, 4);
    memcpy(tail + at + 4, "stco", 4);
    PutBigEndian(tail + at + 12, 1, 4);
    PutBigEndian(tail + at + 16, 24, 4);
    tailLength = at + 20;
  } else if (EndsWith(path, ".mkv")) {
    static const unsigned char fixed[] = {0x1A, 0x45, 0xDF, 0xA3, 0x80, /* EBML header, empty */
                                          0x18, 0x53, 0x80, 0x67, 0x01, 0,
                                          0,    0,    0,    0,    0,    0, /* Segment, size below */
                                          0x15, 0x49, 0xA9, 0x66, 0x88,    /* Info: */
                                          0x2A, 0xD7, 0xB1, 0x84, 0x3B, 0x9A,
                                          0xCA, 0x00, /* a tick is a second */
                                          0x16, 0x54, 0xAE, 0x6B, 0x99, 0xAE,
                                          0x97, /* Tracks, one entry: */
                                          0xD7, 0x81, 0x01, 0x83, 0x81, 0x01,
                                          0x86, 0x8F, /* number 1, video, */
                                          'V',  '_',  'M',  'P',  'E',  'G',
                                          '4',  '/',  'I', /* its codec */
                                          'S',  'O',  '/',  'A',  'V',  'C',
                                          0x1F, 0x43, 0xB6, 0x75, 0x01, 0,
                                          0,    0,    0,    0,    0,    0, /* Cluster, size below */
                                          0xE7, 0x81, 0x00,                /* its timestamp */
                                          0xEC, 0x01, 0,    0,    0,    0,
                                          0,    0,    0}; /* Void: the payload */
    memcpy(head, fixed, sizeof fixed);
    headLength = sizeof fixed;
    for (unsigned i = 0; i < FAKE_SAMPLES; ++i) { /* SimpleBlocks of track 1, keyframes */
      unsigned char* block = tail + 6 * i;
      block[0] = 0xA3;
      block[1] = 0x84;
      block[2] = 0x81;
      PutBigEndian(block + 3, i, 2);
      block[5] = 0x80;
    }
    tailLength = 6 * FAKE_SAMPLES;
    const size_t cluster = 3 + 9 + length + tailLength;
    PutBigEndian(head + headLength - 7, length, 7);
    PutBigEndian(head + headLength - 9 - 3 - 7, cluster, 7);
    PutBigEndian(head + 10, headLength - 17 + length + tailLength, 7);
  }
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const int ok = write(fd, head, headLength) == (ssize_t)headLength &&
                 (length == 0 || write(fd, payload, length) == (ssize_t)length) &&
                 write(fd, tail, tailLength) == (ssize_t)tailLength;
  close(fd);
  return ok ? 0 : 1;
}

/* The input file wrapped as a conversion. */
static int CopyAsConversion(const char* from, const char* to) {
  static char content[1 << 20];
  /* ffmpeg's "subfile,,start,S,end,E,,:path" reads only those bytes of the path. */
  unsigned long long start = 0;
  unsigned long long end = sizeof content;
  int used = 0;
  if (sscanf(from, "subfile,,start,%llu,end,%llu,,:%n", &start, &end, &used) == 2 && used > 0) {
    from += used;
  }
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) return 1;
  if (start > 0 && lseek(in, (off_t)start, SEEK_SET) < 0) {
    close(in);
    return 1;
  }
  const size_t wanted = end - start < sizeof content ? (size_t)(end - start) : sizeof content;
  size_t length = 0;
  ssize_t got;
  while (length < wanted && (got = read(in, content + length, wanted - length)) > 0) {
    length += (size_t)got;
  }
  close(in);
  return WriteConversion(to, content, length);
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

static const char* StreamlinkMode(const char* link) {
  static const char* const modes[] = {"grow",   "stall", "short",   "empty",
                                      "silent", "exit",  "offline", "family"};
  if (strncmp(link, "offline", 7) == 0) return "offline";
  const char* slash = strrchr(link, '/');
  const char* last = slash != NULL ? slash + 1 : link;
  for (size_t i = 0; i < sizeof modes / sizeof modes[0]; ++i) {
    if (strcmp(last, modes[i]) == 0) return modes[i];
  }
  const char* chosen = getenv("KESTROLA_FAKE_STREAMLINK");
  return chosen != NULL ? chosen : "grow";
}

static int Record(const char* link, const char* output, int argc, char** argv) {
  const char* mode = StreamlinkMode(link);
  if (strcmp(mode, "offline") == 0) return 1;
  if (strcmp(mode, "exit") == 0) return 0;
  if (strcmp(mode, "short") == 0) {
    return WriteBytes(output, FAKE_RECORDED_BYTES, strlen(FAKE_RECORDED_BYTES), 0);
  }
  if (strcmp(mode, "stall") == 0) {
    if (WriteBytes(output, FAKE_RECORDED_BYTES, strlen(FAKE_RECORDED_BYTES), 0) != 0) return 1;
    RunOn();
  }
  if (strcmp(mode, "empty") == 0) {
    if (WriteBytes(output, "", 0, 0) != 0) return 1;
    RunOn();
  }
  if (strcmp(mode, "silent") == 0) RunOn();
  if (strcmp(mode, "family") == 0) {
    const pid_t child = fork();
    if (child == 0) LogRun("child", argc, argv);
    if (child < 0) return 1;
    RunOn();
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
    if (WriteBytes(output, block, (size_t)length, 1) != 0) return 1;
    SleepMs(200);
  }
}

static const char* InputOf(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-i") == 0) return argv[i + 1];
  }
  return "";
}

static int HasArgument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], wanted) == 0) return 1;
  }
  return 0;
}

static int RunRealThenFree(char** argv) {
  const pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    argv[0] = (char*)"/usr/bin/ffmpeg";
    execv(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  const char* filler = getenv("KESTROLA_FAKE_FILLER");
  if (filler != NULL) unlink(filler);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

/* ffmpeg's arguments without the "-map" options, so that it picks the streams itself. */
static int RunRealPickingItself(int argc, char** argv) {
  char** kept = (char**)calloc((size_t)argc + 1, sizeof(char*));
  if (kept == NULL) return 1;
  int count = 0;
  kept[count++] = (char*)"/usr/bin/ffmpeg";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "-map") == 0 && i + 1 < argc) {
      ++i;
      continue;
    }
    kept[count++] = argv[i];
  }
  kept[count] = NULL;
  execv(kept[0], kept);
  return 127;
}

static int RunRealRecodingAudio(int argc, char** argv) {
  argv[0] = (char*)"/usr/bin/ffmpeg";
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcmp(argv[i], "-c:a") == 0 && strcmp(argv[i + 1], "copy") == 0)
      argv[i + 1] = (char*)"mp2";
  }
  execv(argv[0], argv);
  return 127;
}

/* Runs /usr/bin/ffmpeg with the arguments, `before` inserted ahead of "-i" and `ahead` ahead of
 * the output; with `unjoined` the concat input goes and the recording it names is read. */
static int RunRealChanged(int argc, char** argv, const char* const* before,
                          const char* const* ahead, int unjoined) {
  char** kept = (char**)calloc((size_t)argc + 8, sizeof(char*));
  static char recording[4096];
  if (kept == NULL) return 1;
  int count = 0;
  kept[count++] = (char*)"/usr/bin/ffmpeg";
  for (int i = 1; i < argc; ++i) {
    if (i == argc - 1) {
      for (; ahead != NULL && *ahead != NULL; ++ahead) kept[count++] = (char*)*ahead;
    }
    if (strcmp(argv[i], "-i") == 0) {
      for (; before != NULL && *before != NULL; ++before) kept[count++] = (char*)*before;
    }
    if (unjoined && (strcmp(argv[i], "-f") == 0 || strcmp(argv[i], "-safe") == 0 ||
                     strcmp(argv[i], "-protocol_whitelist") == 0)) {
      ++i;
      continue;
    }
    if (unjoined && i > 1 && strcmp(argv[i - 1], "-i") == 0 && strncmp(argv[i], "data:", 5) == 0) {
      const char* path = strstr(argv[i], ",,:");
      const char* end = path != NULL ? strchr(path, '\'') : NULL;
      if (end == NULL || (size_t)(end - path - 3) >= sizeof recording) return 2;
      memcpy(recording, path + 3, (size_t)(end - path - 3));
      recording[end - path - 3] = 0;
      kept[count++] = recording;
      continue;
    }
    kept[count++] = argv[i];
  }
  kept[count] = NULL;
  execv(kept[0], kept);
  return 127;
}

static int Convert(int argc, char** argv) {
  const char* mode = getenv("KESTROLA_FAKE_FFMPEG");
  const char* delay = getenv("KESTROLA_FAKE_CONVERT_MS");
  if (argc < 2 || (mode == NULL && delay == NULL)) RunOn();
  const char* output = argv[argc - 1];
  if (mode == NULL) {
    SleepMs(atol(delay));
    return WriteConversion(output, "converted", 9);
  }
  if (strcmp(mode, "real") == 0) return RunRealThenFree(argv);
  if (strcmp(mode, "onepick") == 0) return RunRealPickingItself(argc, argv);
  if (strcmp(mode, "recode") == 0) return RunRealRecodingAudio(argc, argv);
  if (strcmp(mode, "nojoin") == 0) return RunRealChanged(argc, argv, NULL, NULL, 1);
  if (strcmp(mode, "squash") == 0) {
    static const char* const half[] = {"-itsscale", "0.5", NULL};
    return RunRealChanged(argc, argv, half, NULL, 0);
  }
  if (strcmp(mode, "cut") == 0) {
    static const char* const second[] = {"-t", "1", NULL};
    return RunRealChanged(argc, argv, NULL, second, 0);
  }
  if (strcmp(mode, "tailcut") == 0) {
    if (HasArgument(argc, argv, "+discardcorrupt")) return WriteConversion(output, "converted", 9);
    WriteBytes(output, "partial", 7, 0);
    return 1;
  }
  if (strcmp(mode, "slow") == 0 || strcmp(mode, "slowcopy") == 0) {
    SleepMs(delay != NULL ? atol(delay) : 1000);
  }
  if (strcmp(mode, "ok") == 0 || strcmp(mode, "slow") == 0) {
    return WriteConversion(output, "converted", 9);
  }
  if (strcmp(mode, "copy") == 0 || strcmp(mode, "slowcopy") == 0) {
    return CopyAsConversion(InputOf(argc, argv), output);
  }
  if (strcmp(mode, "fail") == 0) {
    WriteBytes(output, "partial", 7, 0);
    return 1;
  }
  if (strcmp(mode, "signal") == 0) {
    WriteBytes(output, "partial", 7, 0);
    kill(getpid(), SIGKILL);
  }
  if (strcmp(mode, "empty") == 0) return WriteBytes(output, "", 0, 0);
  if (strcmp(mode, "nothing") == 0) return 0;
  return 2; /* an unknown mode is a mistake in the test */
}

int main(int argc, char** argv) {
  if (getenv("KESTROLA_FAKE_IGNORE_TERM") != NULL) signal(SIGTERM, SIG_IGN);
  const int streamlink = argc > 2 && strcmp(argv[1], "-m") == 0;
  LogRun(streamlink ? "streamlink" : "ffmpeg", argc, argv);
  if (!streamlink) return Convert(argc, argv);
  /* ... <link> <qualities> -o <file> */
  if (argc < 6 || strcmp(argv[argc - 2], "-o") != 0) return 2;
  return Record(argv[argc - 4], argv[argc - 1], argc, argv);
}
