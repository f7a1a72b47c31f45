#!/usr/bin/python3
"""Kestrola's figures beside their references, measured in one run on this machine.

- TextToStreams of the benchmark's catalogue (10,000 streams) against Python's json.loads of
  the very same text (goal: at most 0.5x).
- Idle resident memory with 1,000 streams against a bare GTK 2 C window showing the same
  1,000 lines (goal: at most 1.3x); start-up time to the visible window (also with every
  core busy) and idle CPU beside it. Both run under an Xvfb of the script's own. The moment a
  window becomes visible is taken from the X server's own map event, as a small watcher
  client receives it: looking with xdotool every few dozen milliseconds would add up to one
  look's period to each figure.
- The other benchmarks that must not get worse: Tick, UpdateList, StreamsToText.

Builds a Release tree of its own (KESTROLA_BENCH_BUILD_DIR, default ./build-bench). CPU
times are used where the machine is shared; each figure is the best of several rounds, taken
in turns for the program and its reference. Not part of the test suite.
"""

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("KESTROLA_BENCH_BUILD_DIR", os.path.join(ROOT, "build-bench"))
PYTHON = "/usr/bin/python3"
ROUNDS = 5
STREAMS = 1000
IDLE_SECONDS = 10
START_ROUNDS = 7
def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as cmake:
        for line in cmake:
            if line.startswith("project(Kestrola VERSION "):
                return line.split()[2]
    raise SystemExit("compare.py: no project version in CMakeLists.txt")


TITLE = "Kestrola - " + project_version() + " By Dovrane"
BARE_TITLE = "Bare GTK 2 window"

BARE_WINDOW_C = r"""
#include <gtk/gtk.h>
#include <stdio.h>

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare GTK 2 window");
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 415);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  GtkListStore* store = gtk_list_store_new(3, G_TYPE_BOOLEAN, G_TYPE_STRING, G_TYPE_STRING);
  char text[64], name[32];
  for (int i = 0; i < %(count)d; ++i) {
    GtkTreeIter iter;
    snprintf(name, sizeof name, "Channel%%04d", i);
    snprintf(text, sizeof text, "%%s - idle", name);
    gtk_list_store_insert_with_values(store, &iter, -1, 0, FALSE, 1, text, 2, name, -1);
  }
  GtkWidget* view = gtk_tree_view_new_with_model(GTK_TREE_MODEL(store));
  gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(view), FALSE);
  GtkTreeViewColumn* check = gtk_tree_view_column_new_with_attributes(
      "", gtk_cell_renderer_toggle_new(), "active", 0, NULL);
  GtkTreeViewColumn* line = gtk_tree_view_column_new_with_attributes(
      "", gtk_cell_renderer_text_new(), "text", 1, NULL);
  gtk_tree_view_column_set_sizing(check, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(check, 24);
  gtk_tree_view_column_set_sizing(line, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_expand(line, TRUE);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view), check);
  gtk_tree_view_append_column(GTK_TREE_VIEW(view), line);
  gtk_tree_view_set_fixed_height_mode(GTK_TREE_VIEW(view), TRUE);
  GtkWidget* scrolled = gtk_scrolled_window_new(NULL, NULL);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  gtk_container_add(GTK_CONTAINER(scrolled), view);
  gtk_container_add(GTK_CONTAINER(window), scrolled);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
"""


# Prints "<CLOCK_MONOTONIC ms> <_NET_WM_PID> <title>" for every top-level window the moment
# the X server maps it; "ready" once it listens.
MAP_WATCHER_C = r"""
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <stdio.h>
#include <time.h>

static int Ignore(Display* display, XErrorEvent* error) { (void)display; (void)error; return 0; }

int main(void) {
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) return 1;
  XSetErrorHandler(Ignore);  /* a window may be gone before its properties are read */
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
  XSync(display, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify) continue;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    Window window = event.xmap.window;
    long pid = -1;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = NULL;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &count, &after, &data) == Success && data != NULL && count == 1) {
      pid = *(long*)data;
    }
    if (data != NULL) XFree(data);
    char* name = NULL;
    XFetchName(display, window, &name);
    printf("%.3f %ld %s\n", now.tv_sec * 1e3 + now.tv_nsec / 1e6, pid, name ? name : "");
    fflush(stdout);
    if (name != NULL) XFree(name);
  }
}
"""


def run(args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, text=True, **kwargs).stdout


def build():
    run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
         "-DKESTROLA_BUILD_TESTS=OFF"], stderr=subprocess.DEVNULL)
    built = subprocess.run(["cmake", "--build", BUILD, "-j2", "--target", "kestrola",
                            "kestrola-fetch", "bench_catalogue", "bench_ui", "bench_scheduler"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if built.returncode != 0:
        sys.exit("the build failed:\n" + built.stdout)


def benchmark_ms(executable, name, env=None, extra=()):
    """CPU milliseconds per iteration of one Google Benchmark, best of its repetitions."""
    out = run([executable, "--benchmark_filter=^%s$" % name, "--benchmark_format=json",
               "--benchmark_repetitions=3", "--benchmark_min_time=0.3", *extra], env=env)
    rows = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
    return min(b["cpu_time"] * scale[b["time_unit"]] for b in rows)


PYTHON_TIMING = r"""
import json, sys, time
text = open(sys.argv[1], encoding="utf-8").read()
best = None
for _ in range(3):
    count, start = 0, time.process_time()
    while time.process_time() - start < 0.3:
        json.loads(text)
        count += 1
    each = (time.process_time() - start) / count * 1000
    best = each if best is None else min(best, each)
print(best)
"""


def reader_figures(work):
    bench = os.path.join(BUILD, "bench", "bench_catalogue")
    text = os.path.join(work, "catalogue.json")
    ours, python = [], []
    for round_ in range(ROUNDS):
        extra = ("--write-catalogue=" + text,) if round_ == 0 else ()
        ours.append(benchmark_ms(bench, "BM_TextToStreams", extra=extra))
        python.append(float(run([PYTHON, "-c", PYTHON_TIMING, text])))
    return min(ours), min(python), os.path.getsize(text)


class Xvfb:
    """An X server of our own; -noreset, or it resets (refusing clients for a moment) each
    time the last client has gone, which is after every measured program."""

    def __init__(self):
        read, write = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-noreset", "-screen", "0", "1600x1200x24",
             "-nolisten", "tcp"], pass_fds=(write,), stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as pipe:
            self.display = ":" + pipe.readline().strip()

    def close(self):
        self.process.terminate()
        self.process.wait()


def window_visible(env, pid, title):
    found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid),
                            "--name", "^%s$" % title], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    return found.returncode == 0 and found.stdout.strip() != ""


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def rollup(pid):
    values = {}
    with open("/proc/%d/smaps_rollup" % pid) as smaps:
        for line in smaps:
            parts = line.split()
            if len(parts) == 3 and parts[2] == "kB":
                values[parts[0].rstrip(":")] = int(parts[1])
    return values


def largest_mappings(pid, count=8):
    sums, name = {}, None
    with open("/proc/%d/smaps" % pid) as smaps:
        for line in smaps:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                name = parts[5] if len(parts) >= 6 else "[anonymous]"
            elif parts[0] == "Rss:":
                sums[name] = sums.get(name, 0) + int(parts[1])
    return sorted(sums.items(), key=lambda item: -item[1])[:count]


class MapWatcher:
    """The map events of the X server, read by a client of the script's own."""

    def __init__(self, executable, env):
        self.process = subprocess.Popen([executable], env=env, stdout=subprocess.PIPE)
        self.pending = b""
        if self.line(60) != "ready":
            raise RuntimeError("the map watcher did not start")

    def line(self, timeout):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.process.stdout], [], [], left)[0]:
                return None
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                return None
            self.pending += chunk
        text, self.pending = self.pending.split(b"\n", 1)
        return text.decode("utf-8", "replace")

    def mapped(self, pid, title, timeout):
        """Monotonic seconds at which the process's window of that title was mapped."""
        deadline = time.monotonic() + timeout
        while True:
            text = self.line(max(0.0, deadline - time.monotonic()))
            if text is None:
                return None
            stamp, window_pid, name = (text.split(" ", 2) + [""])[:3]
            if int(window_pid) == pid and name == title:
                return float(stamp) / 1000

    def close(self):
        self.process.kill()
        self.process.wait()


def start_until_visible(command, cwd, env, title, watcher=None):
    """The started process and the seconds until its window was visible."""
    start = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    if watcher is not None:
        mapped = watcher.mapped(process.pid, title, 60)
        if mapped is None:
            stop(process)
            raise RuntimeError("%s: the window did not appear" % command[0])
        return process, mapped - start
    while not window_visible(env, process.pid, title):
        if process.poll() is not None or time.monotonic() - start > 60:
            stop(process)
            raise RuntimeError("%s: the window did not appear" % command[0])
        time.sleep(0.025)  # each look is an X client; faster polling crowds Xvfb out
    return process, time.monotonic() - start


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def measure_idle(command, cwd, env, title):
    """Idle RSS figures and CPU share once the window is up."""
    process, _ = start_until_visible(command, cwd, env, title)
    try:
        time.sleep(3)  # settle: the first redraws and the update check are over
        ticks = cpu_ticks(process.pid)
        time.sleep(IDLE_SECONDS)
        cpu = (cpu_ticks(process.pid) - ticks) / os.sysconf("SC_CLK_TCK") / IDLE_SECONDS
        memory = rollup(process.pid)
        mappings = largest_mappings(process.pid)
    finally:
        stop(process)
    return {"cpu": cpu, "rss": memory["Rss"], "dirty": memory["Private_Dirty"],
            "mappings": mappings}


class BusyCores:
    """One endless loop per core, at normal priority, for as long as the block runs: a start-up
    that leans on work given a low priority, or on a core left free, shows here."""

    def __enter__(self):
        self.loops = [subprocess.Popen([PYTHON, "-c", "while True: pass"])
                      for _ in range(os.cpu_count() or 1)]
        return self

    def __exit__(self, *details):
        for loop in self.loops:
            loop.kill()
            loop.wait()


def median_start(commands, env, watcher):
    """Median seconds to the visible window of each command, started in turns."""
    seconds = {key: [] for key in commands}
    for _ in range(START_ROUNDS):
        for key, (command, directory, title) in commands.items():
            process, taken = start_until_visible(command, directory, env, title, watcher)
            stop(process)
            seconds[key].append(taken)
    return {key: sorted(values)[len(values) // 2] for key, values in seconds.items()}


def prepare_base(base):
    os.makedirs(os.path.join(base, "Dependencies", "venv", "bin"))
    os.symlink(PYTHON, os.path.join(base, "Dependencies", "venv", "bin", "python3"))
    pip = os.path.join(base, "Dependencies", "venv", "bin", "pip")
    with open(pip, "w") as stub:
        stub.write("#!/bin/sh\nexit 0\n")  # no package index: nothing leaves the machine
    os.chmod(pip, 0o755)
    if os.path.exists("/usr/bin/ffmpeg"):
        os.symlink("/usr/bin/ffmpeg", os.path.join(base, "Dependencies", "ffmpeg"))
    streams = [{"name": "Channel%04d" % i, "link": "https://example.invalid/live/%d" % i,
                "format": "mp4", "fullDur": i % 2 == 0, "time": " " if i % 2 == 0 else "01:30:00"}
               for i in range(STREAMS)]
    with open(os.path.join(base, "streams.json"), "w") as out:
        json.dump(streams, out, indent=2)


def main():
    build()
    work = tempfile.mkdtemp(prefix="kestrola-bench-")
    xvfb = None
    try:
        ours, python, size = reader_figures(work)
        print("TextToStreams, %d bytes: %.2f ms; Python json.loads: %.2f ms; ratio %.2fx (goal <= 0.5x)"
              % (size, ours, python, ours / python))

        bare_source = os.path.join(work, "bare.c")
        with open(bare_source, "w") as out:
            out.write(BARE_WINDOW_C % {"count": STREAMS})
        bare = os.path.join(work, "bare")
        flags = run(["pkg-config", "--cflags", "--libs", "gtk+-2.0"]).split()
        run(["gcc", "-O2", "-o", bare, bare_source, *flags])
        watcher_source = os.path.join(work, "map_watcher.c")
        with open(watcher_source, "w") as out:
            out.write(MAP_WATCHER_C)
        map_watcher = os.path.join(work, "map_watcher")
        run(["gcc", "-O2", "-o", map_watcher, watcher_source,
             *run(["pkg-config", "--cflags", "--libs", "x11"]).split()])

        xvfb = Xvfb()
        # Debian's python3 first: a version manager's shim on PATH would dominate start-up.
        # The update check goes to a proxy port that refuses, so nothing leaves the machine.
        env = dict(os.environ, DISPLAY=xvfb.display, https_proxy="http://127.0.0.1:9",
                   HTTPS_PROXY="http://127.0.0.1:9",
                   PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
        for name in ("http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"):
            env.pop(name, None)
        base = os.path.join(work, "base")
        prepare_base(base)
        kestrola = os.path.join(BUILD, "app", "kestrola")
        windows = {"kestrola": ([kestrola], base, TITLE), "bare": ([bare], work, BARE_TITLE)}
        best = {}
        for key, (command, directory, title) in windows.items():
            runs = [measure_idle(command, directory, env, title) for _ in range(2)]
            best[key] = min(runs, key=lambda r: r["rss"])
        watcher = MapWatcher(map_watcher, env)
        try:
            start = median_start(windows, env, watcher)
            with BusyCores():
                loaded = median_start(windows, env, watcher)
        finally:
            watcher.close()
        k, b = best["kestrola"], best["bare"]
        print("Idle RSS with %d streams: %.1f MB; bare GTK 2 window: %.1f MB; ratio %.2fx (goal <= 1.3x)"
              % (STREAMS, k["rss"] / 1024, b["rss"] / 1024, k["rss"] / b["rss"]))
        print("Private dirty: %.1f MB; bare: %.1f MB" % (k["dirty"] / 1024, b["dirty"] / 1024))
        print("Start-up to the visible window (median of %d): %.3f s; bare: %.3f s; ratio %.2fx"
              % (START_ROUNDS, start["kestrola"], start["bare"], start["kestrola"] / start["bare"]))
        print("The same with every core kept busy: %.3f s; bare: %.3f s; ratio %.2fx"
              % (loaded["kestrola"], loaded["bare"], loaded["kestrola"] / loaded["bare"]))
        print("Idle CPU over %d s: %.2f %% of a core; bare: %.2f %%"
              % (IDLE_SECONDS, 100 * k["cpu"], 100 * b["cpu"]))
        print("Largest resident mappings of Kestrola (kB):")
        for name, kb in k["mappings"]:
            print("  %7d  %s" % (kb, name))

        tick = benchmark_ms(os.path.join(BUILD, "bench", "bench_scheduler"),
                            "BM_TickMixedIdleMonitoring/10000")
        ui = os.path.join(BUILD, "bench", "bench_ui")
        in_place = benchmark_ms(ui, "BM_UpdateListInPlace/10000", env=env)
        rebuild = benchmark_ms(ui, "BM_UpdateListRebuild", env=env)
        save = benchmark_ms(os.path.join(BUILD, "bench", "bench_catalogue"), "BM_StreamsToText")
        print("Tick over 10,000 streams: %.3f ms (CPU)" % tick)
        print("UpdateList over 10,000 lines: %.2f ms in place, %.2f ms rebuilt (CPU)"
              % (in_place, rebuild))
        print("StreamsToText of 10,000 streams: %.2f ms (CPU)" % save)
    finally:
        if xvfb is not None:
            xvfb.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
