/*
 * Shows how far outgoing mail has got, from the outbox's status for each recipient. status_parts
 * reduces a status to a number, which delivery_views passes on per recipient and delivery_counts
 * sums up per message. The two fill functions add these to views already built: full lists for a
 * conversation's own messages, counts for rows in the sent and outbox folders.
 */
#include "vantrel/api/mail/delivery_views.hpp"

#include <limits>
#include <ranges>
#include <type_traits>
#include <variant>

#include "vantrel/api/mail/mail_views.hpp"
#include "vantrel/mail/mailbox/thread_index.hpp"

namespace vantrel::api {
namespace {

// The view's state numbers: 0 waiting, 1 delivering, 2 delivered, 3 read, 4 expired,
// 5 cancelled; with the per cent or the time the state carries.
struct StatusParts {
  std::uint8_t state = 0;
  std::uint8_t percent = 0;
  std::uint64_t time = 0;
};

// A status type not named here falls to the last branch and shows as waiting, so a newly added one
// would compile without notice.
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

// Stops at the maximum instead of wrapping round to 0.
void count_up(std::uint32_t& n) noexcept {
  if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
}

}  // namespace

std::optional<std::vector<ipc::DeliveryView>> delivery_views(const mail::OutboxMap& outbox,
                                                             const proto::Id16& message_id) {
  const auto it = outbox.find(message_id);
  // No outbox entry gives nullopt, while an entry without recipients gives an empty list; the
  // caller can tell them apart.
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
        // A read message has also been delivered, so it counts in both. Recipients that are read,
        // delivered and waiting give delivered 2, read 1, pending 1, and the sum can exceed the
        // number of recipients.
        count_up(counts.delivered);
        count_up(counts.read);
        break;
      case 4:
      case 5:
        count_up(counts.failed);
        break;
      default:
        // Waiting and delivering, states 0 and 1.
        count_up(counts.pending);
        break;
    }
  }
  return counts;
}

void fill_conversation_delivery(ipc::ConversationView& view, const mail::OutboxMap& outbox) {
  for (ipc::ConversationMessageView& m : view.messages) {
    // Drafts and outbox items count as the user's own whatever their origin says. Other messages,
    // and those whose id can't be parsed, keep their delivery field as it was.
    const bool own =
        m.origin == ipc::MessageOrigin::Sent || m.folder == "drafts" || m.folder == "outbox";
    if (!own) continue;
    const auto id = parse_id_text(m.id);
    if (id) m.delivery = delivery_views(outbox, *id);
  }
}

void fill_listing_delivery(ipc::FolderListing& listing, mail::Mailbox& mailbox,
                           const mail::OutboxMap& outbox) {
  if (listing.folder != "sent" && listing.folder != "outbox") return;
  const mail::ThreadIndex& index = mail::thread_index(mailbox);
  for (ipc::ListingItemView& item : listing.items) {
    const auto id = parse_id_text(item.id);
    if (!id) continue;
    // Starts with the item alone, which remains the answer if the index knows no thread for it.
    std::vector<proto::Id16> members{*id};
    // The item's id may be that of a message, leading to its thread through item_thread, or itself
    // a key of thread_members. The second lookup is tried only when the first finds nothing.
    if (auto thread = index.item_thread.find(*id); thread != index.item_thread.end()) {
      if (auto m = index.thread_members.find(thread->second); m != index.thread_members.end())
        members = m->second;
    } else if (auto m = index.thread_members.find(*id); m != index.thread_members.end()) {
      members = m->second;
    }
    // Members are in (date, id) order: the latest one the outbox holds.
    for (const proto::Id16& member : std::views::reverse(members)) {
      // Counts come from one message and are not added up over the thread: if the outbox holds the
      // first two of three members, the second one's counts are shown.
      if (auto counts = delivery_counts(outbox, member)) {
        item.delivery = *counts;
        break;
      }
    }
  }
}

}  // namespace vantrel::api
