#include "vantrel/mail/delivery/heard_failures.hpp"

#include "vantrel/runtime/log.hpp"

namespace vantrel::mail {

namespace {
constexpr std::uint64_t kHeardDaySecs = 86'400;
}  // namespace

std::string_view heard_kind_name(HeardKind kind) noexcept {
  switch (kind) {
    case HeardKind::DailySweep:
      return "daily_sweep";
    case HeardKind::RetentionPass:
      return "retention_pass";
    case HeardKind::SearchIndex:
      return "search_index";
  }
  return "unknown";
}

bool HeardFailures::failed(HeardKind kind, const DeliveryError& error, std::uint64_t now) {
  const auto i = static_cast<std::size_t>(kind);
  const std::uint64_t day = now / kHeardDaySecs;
  bool log = false;
  std::uint32_t count = 0;
  {
    std::lock_guard lock(m_);
    auto& n = health_.consecutive[i];
    if (n < UINT32_MAX) ++n;
    count = n;
    if (logged_day_[i] != day) {
      logged_day_[i] = day;
      log = true;
    }
  }
  if (log) {
    VANTREL_EVENT(rt::log::Level::Warn, "vantrel::mail::delivery", "storage_work_failed",
                  {"kind", heard_kind_name(kind)}, rt::log::code(delivery_error_kind(error)),
                  {"error", delivery_error_name(error)}, {"consecutive", count});
  }
  return log;
}

bool HeardFailures::succeeded(HeardKind kind) {
  std::lock_guard lock(m_);
  auto& n = health_.consecutive[static_cast<std::size_t>(kind)];
  if (n == 0) return false;
  n = 0;
  return true;
}

StorageHealth HeardFailures::health() const {
  std::lock_guard lock(m_);
  return health_;
}

}  // namespace vantrel::mail
