#pragma once
// A job on the blocking pool awaited as a value: none when the job threw. An abort of the
// awaiting task still ends it (the job runs to its end on the pool and its result is dropped).
// Spawned as a task of its own (`Handle::spawn`), it lets the start go on beside the job.

#include <optional>
#include <type_traits>
#include <utility>

#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api::detail {

template <class Job>
rt::awaitable<std::optional<std::invoke_result_t<Job&>>> blocking_task(Job job) {
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
    co_return std::nullopt;
  }
}

}  // namespace vantrel::api::detail
