#pragma once
// A command's blocking job on the runtime's blocking pool, answering an expected with an error
// kind of the catalogue.

#include <utility>  // before the runtime's Asio headers
// (the rest after it)
#include <expected>
#include <type_traits>

#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::shell {

// `job` on the blocking pool; a job that threw answers internal. An aborted task stays aborted.
template <class Job>
rt::awaitable<std::invoke_result_t<Job&>> on_pool(Job job) {
  try {
    co_return co_await rt::spawn_blocking(std::move(job));
  } catch (const rt::TaskAborted&) {
    throw;
  } catch (...) {
  }
  co_return std::invoke_result_t<Job&>(std::unexpected(proto::ErrorKind::Internal));
}

}  // namespace vantrel::shell
