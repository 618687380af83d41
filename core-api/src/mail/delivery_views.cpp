#include "vantrel/api/mail/delivery_views.hpp"

#include <limits>
#include <type_traits>
#include <variant>

namespace vantrel::api {
namespace {

// The view's state numbers: 0 waiting, 1 delivering, 2 delivered, 3 read, 4 expired,
// 5 cancelled; with the per cent or the time the state carries.
struct StatusParts {
  std::uint8_t state = 0;
  std::uint8_t percent = 0;
  std::uint64_t time = 0;
};

StatusParts status_parts(const proto::RecipientStatus& status) {
  return std::visit(
      [](const auto& s) -> StatusParts {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, proto::RecipientDelivering>) {
          return {1, s.progress, 0};
        } else if constexpr (std::is_same_v<S, proto::RecipientDelivered>) {
          return {2, 0, s.at};
        } else if constexpr (std::is_same_v<S, proto::RecipientRead>) {
          return {3, 0, s.at};
        } else if constexpr (std::is_same_v<S, proto::RecipientExpired>) {
          return {4, 0, 0};
        } else if constexpr (std::is_same_v<S, proto::RecipientCancelled>) {
          return {5, 0, 0};
        } else {
          return {0, 0, 0};
        }
      },
      status);
}

void count_up(std::uint32_t& n) noexcept {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

std::optional<std::vector<ipc::DeliveryView>> delivery_views(const mail::OutboxMap& outbox,
                                                             const proto::Id16& message_id) {
  const auto it = outbox.find(message_id);
  if (it == outbox.end()) return std::nullopt;
  std::vector<ipc::DeliveryView> out;
  out.reserve(it->second.recipients.size());
  for (const proto::OutboxRecipient& r : it->second.recipients) {
    const StatusParts p = status_parts(r.status);
    out.push_back(ipc::delivery_view(r.address.str(), std::nullopt, p.state, p.percent, p.time));
  }
  return out;
}

std::optional<ipc::DeliveryCountsView> delivery_counts(const mail::OutboxMap& outbox,
                                                       const proto::Id16& message_id) {
  const auto it = outbox.find(message_id);
  if (it == outbox.end()) return std::nullopt;
  ipc::DeliveryCountsView counts;
  for (const proto::OutboxRecipient& r : it->second.recipients) {
    switch (status_parts(r.status).state) {
      case 2:
        count_up(counts.delivered);
        break;
      case 3:
        count_up(counts.delivered);
        count_up(counts.read);
        break;
      case 4:
      case 5:
        count_up(counts.failed);
        break;
      default:
        count_up(counts.pending);
        break;
    }
  }
  return counts;
}

}  // namespace vantrel::api
