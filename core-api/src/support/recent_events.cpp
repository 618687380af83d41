/*
 * Keeps the latest log events in memory as short text lines for the diagnostics report. The log
 * layer passes events to recent_events_record, which checks the names and appends to one
 * process-wide ring; snapshot and clear work on the same ring under its mutex.
 */
#include "vantrel/api/support/recent_events.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <variant>

#include "vantrel/api/support/diagnostics.hpp"

namespace vantrel::api::support {

namespace {

struct Ring {
  std::mutex m;
  std::deque<std::string> entries;
};

// A function-local static is built on first use, even when several threads arrive together.
Ring& ring() {
  static Ring r;
  return r;
}

// A name that would be masked in the diagnostics is no name: it is not kept at all, so that a
// token written where a code belongs never sits in memory.
bool recordable(std::string_view name) {
  return recent_name_admissible(name) && redact_text(name, kRecentNameMax) == name;
}

class RecentEventsLayer final : public rt::log::Layer {
 public:
  void on_event(const rt::log::Event& e) override {
    const rt::log::Level level = e.level();
    if (level != rt::log::Level::Info && level != rt::log::Level::Warn &&
        level != rt::log::Level::Error) {
      return;
    }
    std::optional<std::string_view> code;
    for (const rt::log::Field& f : e.fields) {
      if (f.key != "code") continue;
      // A code that is not text is ignored and the event is recorded without it; of several text
      // codes the last one counts.
      if (const auto* text = std::get_if<std::string_view>(&f.value)) code = *text;
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    // A clock set before 1970 gives a negative count, which would turn into a huge unsigned
    // number; it is recorded as 0.
    recent_events_record(secs < 0 ? 0 : static_cast<std::uint64_t>(secs), e.name(), code);
  }
};

}  // namespace

bool recent_name_admissible(std::string_view name) noexcept {
  if (name.empty() || name.size() > kRecentNameMax) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void recent_events_record(std::uint64_t seconds, std::string_view name,
                          std::optional<std::string_view> code) {
  if (!recordable(name)) return;
  // A bad code drops the whole event, not just the code.
  if (code && !recordable(*code)) return;
  // An entry reads like "1700000000 sync_failed code=timeout". It is built before the lock is
  // taken, which keeps the locked part short.
  std::string entry = std::to_string(seconds);
  entry.push_back(' ');
  entry += name;
  if (code) {
    entry += " code=";
    entry += *code;
  }
  Ring& r = ring();
  std::lock_guard lock(r.m);
  while (r.entries.size() >= kRecentEventsMax) r.entries.pop_front();
  r.entries.push_back(std::move(entry));
}

// Returns a copy, oldest entry first, that later events don't change.
std::vector<std::string> recent_events_snapshot() {
  Ring& r = ring();
  std::lock_guard lock(r.m);
  return {r.entries.begin(), r.entries.end()};
}

void recent_events_clear() {
  Ring& r = ring();
  std::lock_guard lock(r.m);
  r.entries.clear();
}

std::shared_ptr<rt::log::Layer> recent_events_layer() {
  return std::make_shared<RecentEventsLayer>();
}

}  // namespace vantrel::api::support
