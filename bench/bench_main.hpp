#pragma once
// The main of a benchmark program that holds something to close before the process exits (a
// store, a running session): runs the benchmarks, then `after`, while the program's static
// objects — the runtime and the libraries' own — are still alive. A running session left to the
// static destructors would be torn down after them.
#include <benchmark/benchmark.h>

namespace vantrel::bench {

template <class After>
int run_then(int argc, char** argv, After after) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  after();
  return 0;
}

}  // namespace vantrel::bench
