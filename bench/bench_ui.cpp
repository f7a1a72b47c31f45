// The main window's list with 10,000 catalogued streams: in-place text updates (the
// scheduler's redraw) and a full rebuild. Needs a display (Xvfb); skipped without one.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "catalogue/Functionality.h"
#include "ui/Unit1.h"

namespace {

constexpr int StreamCount = 10000;

bool GtkReady() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

// A shown main window listing StreamCount streams.
std::unique_ptr<TForm1> MainWindowWithStreams() {
  Streams.clear();
  for (int i = 0; i < StreamCount; ++i) {
    TStream stream;
    stream.name = "Stream number " + std::to_string(i);
    stream.link = "https://example.invalid/" + std::to_string(i);
    AppendStream(std::move(stream));
  }
  auto form = std::make_unique<TForm1>();
  form->UpdateList(true);
  for (int i = 0; i < StreamCount; i += 3) form->CheckListBox1.SetChecked(i, true);
  form->Show();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  return form;
}

void DrainEvents() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The scheduler's redraw after the given number of lines changed status: all of them
// (the worst case) or one (the usual tick).
void BM_UpdateListInPlace(benchmark::State& state) {
  if (!GtkReady()) {
    state.SkipWithError("no display");
    return;
  }
  const auto form = MainWindowWithStreams();
  const auto changed = static_cast<std::size_t>(state.range(0));
  const std::size_t step = Streams.size() / changed;
  bool flip = false;
  for (auto _ : state) {
    state.PauseTiming();
    flip = !flip;
    for (std::size_t i = 0; i < Streams.size(); i += step) {
      Streams[i].status = flip ? "downloading" : "idle";
    }
    DrainEvents();
    state.ResumeTiming();
    form->UpdateList(false);
  }
  state.counters["lines"] = StreamCount;
}
BENCHMARK(BM_UpdateListInPlace)->Arg(StreamCount)->Arg(1)->Unit(benchmark::kMillisecond);

// Rebuild after adding or removing a stream, ticks carried over by name.
void BM_UpdateListRebuild(benchmark::State& state) {
  if (!GtkReady()) {
    state.SkipWithError("no display");
    return;
  }
  const auto form = MainWindowWithStreams();
  for (auto _ : state) {
    form->UpdateList(true);
    state.PauseTiming();
    DrainEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_UpdateListRebuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
