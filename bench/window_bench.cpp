// How the desktop window keeps up with 64 busy ports: the window polls every
// port's display on its own thread while 64 workers write theirs as fast as
// they like. Measured here (not judged: the figures depend on the machine and
// its load): the polls the window made during the run, the ports it
// repainted, and the longest single poll, the time one poll held the window.
// Run: build/bench/kvx_window_bench (configure with -DKVX_BUILD_BENCH=ON).
#include <benchmark/benchmark.h>

#include <QApplication>

#include "ui/window_test_support.h"

namespace kvx::test {
namespace {

void BM_WindowPolling64BusyPorts(benchmark::State& state) {
  for (auto _ : state) {
    WindowFixture f;
    for (int k = 0; k < kPortCount; ++k) {
      f.demo.sequence.plans[std::size_t(k)] = {int(state.range(0)), std::chrono::milliseconds(1),
                                               DemoOutcome::Succeed, 3};
      f.demo.attach(k);
    }
    f.window->resetPollStats();
    f.key(Qt::Key_Space);
    if (!WaitUntil([&] { return f.idle(); }, 600000)) {
      state.SkipWithError("the jobs did not end within 10 minutes");
      return;
    }
    f.window->pollStation();
    const auto stats = f.window->pollStats();
    state.counters["polls"] = double(stats.polls);
    state.counters["port_repaints"] = double(stats.portsRepainted);
    state.counters["longest_poll_us"] = double(stats.longestPollUs);
  }
}
// Argument: steps of 1 ms per job (300: about a third of a second of work).
BENCHMARK(BM_WindowPolling64BusyPorts)->Arg(300)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace kvx::test

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
