#pragma once
// The main of a benchmark program that holds something to close before the process exits (a
// store, a running session): runs the benchmarks, then `after`, while the program's static
// objects — the runtime and the libraries' own — are still alive. A running session left to the
// static destructors would be torn down after them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <system_error>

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

// Closes a benchmark's store (`a.store`, an optional store) and removes its folder (`a.dir`).
template <class Account>
void close_and_remove(Account& a) {
  if (a.store) (void)close_store(*a.store);
  a.store.reset();
  std::error_code ec;
  std::filesystem::remove_all(a.dir, ec);
}

}  // namespace vantrel::bench
