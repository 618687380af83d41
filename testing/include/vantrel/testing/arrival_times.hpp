#pragma once
// When each item arrived on one device: its engine's Received events read on a thread of the
// caller's own (`poll` in a loop), so that a test's or benchmark's queueing does not delay the
// reading; and the quantiles of the latencies from each item's queueing to its arrival.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vantrel/mail/delivery/engine.hpp"

namespace vantrel::testing {

class ArrivalTimes {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ArrivalTimes(mail::EngineEventReceiver events) : events_(std::move(events)) {}

  // Takes the events waiting now, each stamped with the time it was read.
  void poll() {
    while (auto e = events_.try_recv()) {
      if (const auto* r = e->get<mail::engine_event::Received>()) {
        const std::lock_guard lock(m_);
        at_.emplace(r->item, Clock::now());
      }
    }
  }
  std::size_t size() const {
    const std::lock_guard lock(m_);
    return at_.size();
  }
  void clear() {
    const std::lock_guard lock(m_);
    at_.clear();
  }
  // The latency of each queued item in milliseconds, or none when one has not arrived.
  std::optional<std::vector<double>> latencies_ms(
      const std::map<mail::Id16, Clock::time_point>& queued_at) const {
    const std::lock_guard lock(m_);
    std::vector<double> out;
    for (const auto& [id, at] : queued_at) {
      const auto it = at_.find(id);
      if (it == at_.end()) return std::nullopt;
      out.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
    return out;
  }

 private:
  mail::EngineEventReceiver events_;
  mutable std::mutex m_;
  std::map<mail::Id16, Clock::time_point> at_;
};

// A thread of its own that polls each of `times` every millisecond until it is destroyed.
class ArrivalPoller {
 public:
  explicit ArrivalPoller(std::vector<ArrivalTimes*> times)
      : thread_([this, times = std::move(times)] {
          while (running_.load()) {
            for (ArrivalTimes* t : times) t->poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~ArrivalPoller() {
    running_.store(false);
    thread_.join();
  }
  ArrivalPoller(const ArrivalPoller&) = delete;
  ArrivalPoller& operator=(const ArrivalPoller&) = delete;

 private:
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The q-quantile (0 to 1) of `v`, by the nearest rank below; 0 for none.
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace vantrel::testing
