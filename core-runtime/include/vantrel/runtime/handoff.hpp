#pragma once
// Requests from outside the runtime started on a worker that is still awake.
//
// A request (a command the program's main thread hands to the runtime) spawns a task; starting it
// from the outside thread wakes a sleeping worker, which on an idle core takes tens of
// microseconds and lands on a cold cache. A worker that has just finished a request's task stays
// awake instead, spinning for at most kRequestLinger, and takes the next request itself: the
// request's `start` runs inside one of that worker's handlers, so the tasks it spawns begin there,
// queued behind it, and no thread is woken. Requests seldom come that close together when the
// program is idle, so an idle program spins at most kRequestLinger after its last request.

#include <chrono>
#include <functional>

namespace vantrel::rt {

// How long a worker that finished a request's task waits awake for the next request.
inline constexpr std::chrono::microseconds kRequestLinger{50};

// Runs `start`, which spawns the tasks of one request, on a worker of the calling thread's
// runtime that waits awake for it, else at once on the calling thread. The tasks it spawns are
// the request's: the worker that finishes one of them waits awake for the next request. On a
// worker or a blocking-pool thread, or outside any runtime, `start` simply runs.
void start_request(std::move_only_function<void()> start);

// Whether a worker of the calling thread's runtime waits awake for a request right now.
bool request_worker_awake() noexcept;

}  // namespace vantrel::rt
