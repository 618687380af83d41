/*
 * Builds ticket summaries from a flat list of support items and works out their deadlines. Items
 * are put in a fixed order with the openings first; each opening creates a ticket, and each later
 * item is checked for who wrote it and whether that side may write its kind before it changes the
 * ticket's state. Since the state results from replaying the entries, the order of the walk
 * decides status, first response and latest message. Last, the merges are counted and the tickets
 * sorted by activity.
 */
#include "vantrel/api/support/ticket_views.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "vantrel/api/account/small_ops.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/support/support_kinds.hpp"
#include "vantrel/proto/text/id_text.hpp"

namespace vantrel::api::support {

namespace {

using proto::EntryKind;
using proto::TicketStatus;

// How far before its opening an entry may be dated and still count, which allows for clocks that
// differ between devices.
constexpr std::uint64_t kEarlyWindowSecs = 300;

// Stops at the maximum instead of wrapping. A wrapped sum would be small and make an entry with a
// huge date look older than the opening.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Only a status step has a status to carry; the check of what an owner may write receives it
// together with the kind.
proto::SupportEntryHead head_of(const proto::TicketPart& part) {
  proto::SupportEntryHead head{part.kind(), std::nullopt};
  if (const auto* s = std::get_if<proto::StatusStep>(&part.step)) head.status = s->status;
  return head;
}

// Whether the support side wrote the item, as this viewer sees it; none when neither side did
// (received mail from someone other than the support account, on the user's device).
std::optional<bool> written_by_support(const SupportViewer& viewer, const SupportItem& item) {
  // On the support account the direction decides: what it sent is support's, what it received is
  // the user's.
  if (viewer.support_view) return item.outgoing;
  if (item.outgoing) return false;
  if (item.from == viewer.support_account) return true;
  return std::nullopt;
}

// The kinds each side may write: the support side messages and status changes (and, on its own
// devices, the team entries); the opener its owner entries.
bool may_write(const SupportViewer& viewer, bool support, const proto::SupportEntryHead& head) {
  if (!support) return proto::is_owner_entry(head);
  if (proto::is_message_or_status(head.kind)) return true;
  return viewer.support_view && proto::is_team_entry(head.kind);
}

ipc::TicketEntryView entry_view(const SupportItem& item, bool support) {
  ipc::TicketEntryView v;
  v.message_id = proto::id16_to_hex(item.message_id);
  v.at = item.at;
  v.author = support ? "support" : "user";
  v.kind = std::string(proto::support_part_kind_text(item.part));
  v.text = item.text;
  v.attachments = item.attachments;
  // Sent items never show as unread, whatever their read flag says.
  v.unread = !item.outgoing && !item.read;
  std::visit(
      [&](const auto& step) {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, proto::StatusStep>) {
          v.status = step.status;
        } else if constexpr (std::is_same_v<T, proto::RatingStep>) {
          v.score = step.score;
          // The comment stands in only when the mail's own text is blank, so it is not shown
          // twice.
          if (proto::trim_white_space(v.text).empty()) v.text = step.comment;
        } else if constexpr (std::is_same_v<T, proto::AssignStep>) {
          v.agent = step.agent;
        } else if constexpr (std::is_same_v<T, proto::MergeStep>) {
          v.merged_into = proto::id16_to_hex(step.into);
        }
      },
      item.part.step);
  return v;
}

// The sender of the opening becomes the requester, against whom later user entries are compared on
// the support account.
ipc::TicketSummary opened_ticket(const SupportItem& item, const proto::OpenStep& open) {
  ipc::TicketSummary t;
  t.id = proto::id16_to_hex(item.part.ticket);
  t.requester = item.from;
  t.requester_name = item.from_name;
  t.subject = open.subject;
  t.category = open.category;
  t.severity = open.severity;
  t.opened_at = item.at;
  t.last_activity = item.at;
  t.has_diagnostics = open.diagnostics.has_value();
  t.entries.push_back(entry_view(item, false));
  t.unread = t.entries.back().unread ? 1 : 0;
  return t;
}

// Replays one entry onto the ticket. Expects items in walk order and already checked against
// may_write.
void apply(ipc::TicketSummary& t, const SupportItem& item, bool support) {
  const auto set_status = [&](TicketStatus status) {
    t.status = status;
    t.waiting_on_user = status == TicketStatus::WaitingOnUser;
    // Follows the latest status: closing a ticket that was resolved earlier moves the time to the
    // closing, and reopening clears it.
    t.resolved_at = status == TicketStatus::Resolved || status == TicketStatus::Closed
                        ? std::optional(item.at)
                        : std::nullopt;
  };
  const auto first_response = [&] {
    // Entries come in order of time, so the first one from support is also the earliest; later
    // ones leave it alone.
    if (support && !t.first_response_at) t.first_response_at = item.at;
  };
  std::visit(
      [&](const auto& step) {
        using T = std::decay_t<decltype(step)>;
        if constexpr (std::is_same_v<T, proto::MessageStep>) {
          first_response();
          // A message from the user reopens the ticket, be it resolved, closed or waiting on the
          // user. A message from support leaves the status unchanged.
          if (!support && t.status != TicketStatus::Open) set_status(TicketStatus::Open);
        } else if constexpr (std::is_same_v<T, proto::StatusStep>) {
          first_response();
          set_status(step.status);
        } else if constexpr (std::is_same_v<T, proto::RatingStep>) {
          t.rating = step.score;
        } else if constexpr (std::is_same_v<T, proto::AssignStep>) {
          t.assignee = step.agent;
        } else if constexpr (std::is_same_v<T, proto::MergeStep>) {
          t.merged_into = proto::id16_to_hex(step.into);
        } else if constexpr (std::is_same_v<T, proto::TagsStep>) {
          t.tags = step.tags;
        }
      },
      item.part.step);
  // Takes the larger time because an entry may be dated slightly before the opening and must not
  // pull the activity back.
  t.last_activity = std::max(t.last_activity, item.at);
  t.entries.push_back(entry_view(item, support));
  if (t.entries.back().unread && t.unread < std::numeric_limits<std::uint32_t>::max()) ++t.unread;
}

}  // namespace

std::vector<ipc::TicketSummary> build_ticket_views(const SupportViewer& viewer,
                                                   std::span<const SupportItem> items) {
  // The walk order over pointers: the items themselves are neither copied nor moved.
  std::vector<const SupportItem*> order;
  order.reserve(items.size());
  for (const SupportItem& item : items) order.push_back(&item);
  // Equal times are settled by message id, so the result does not depend on the order in which the
  // items were given.
  std::stable_sort(order.begin(), order.end(), [](const SupportItem* a, const SupportItem* b) {
    if (a->at != b->at) return a->at < b->at;
    return a->message_id < b->message_id;
  });
  // Openings go first, each group keeping its order. Otherwise an entry dated 950 would come
  // before its opening at 1000, find no ticket and be lost.
  std::stable_partition(order.begin(), order.end(),
                        [](const SupportItem* i) { return i->part.kind() == EntryKind::Open; });
  std::map<proto::Id16, ipc::TicketSummary> tickets;
  // The latest mail of each ticket, written out as text once the walk is done.
  std::map<proto::Id16, proto::Id16> latest;
  for (const SupportItem* at : order) {
    const SupportItem& item = *at;
    const auto support = written_by_support(viewer, item);
    if (!support) continue;
    const auto head = head_of(item.part);
    if (!may_write(viewer, *support, head)) continue;
    if (const auto* open = std::get_if<proto::OpenStep>(&item.part.step)) {
      // The first opening of a ticket id wins. A second one changes nothing and does not appear
      // among the entries.
      if (tickets.try_emplace(item.part.ticket, opened_ticket(item, *open)).second)
        latest.insert_or_assign(item.part.ticket, item.message_id);
      continue;
    }
    auto it = tickets.find(item.part.ticket);
    // Entries whose opening is not among the accepted items are left out.
    if (it == tickets.end()) continue;
    ipc::TicketSummary& t = it->second;
    // On the support account only the ticket's requester speaks for the user.
    if (viewer.support_view && !*support && item.from != t.requester) continue;
    // With an opening at 1000, an entry dated 700 is kept, since 700 + 300 is not below 1000, and
    // one dated 699 is dropped.
    if (saturating_add(item.at, kEarlyWindowSecs) < t.opened_at) continue;
    apply(t, item, *support);
    // Replies refer to the latest message, and a team entry is not mail, so it must not take that
    // place.
    if (!proto::is_team_entry(item.part.kind()))
      latest.insert_or_assign(item.part.ticket, item.message_id);
  }
  // at() finds an entry for every ticket, because the opening that creates the ticket also sets
  // its latest message.
  for (auto& [id, t] : tickets) t.latest_message = proto::id16_to_hex(latest.at(id));
  std::vector<ipc::TicketSummary> out;
  out.reserve(tickets.size());
  std::map<std::string, std::uint32_t> merged_from;
  for (auto& [id, t] : tickets) {
    if (t.merged_into) ++merged_from[*t.merged_into];
    out.push_back(std::move(t));
  }
  // Needs a second pass, as the counts are complete only after all tickets were seen. If A and B
  // were merged into C, C gets 2; a target without a ticket here is ignored.
  for (auto& t : out)
    if (auto it = merged_from.find(t.id); it != merged_from.end()) t.merged_from = it->second;
  // Most recent activity first, with the id as a tie-break to keep the list stable between loads.
  std::stable_sort(out.begin(), out.end(),
                   [](const ipc::TicketSummary& a, const ipc::TicketSummary& b) {
                     if (a.last_activity != b.last_activity)
                       return a.last_activity > b.last_activity;
                     return a.id < b.id;
                   });
  return out;
}

// Without deadlines from ticket_deadlines the view keeps its default values.
ipc::SlaView ticket_sla(const ipc::TicketSummary& ticket, const proto::SupportSettings& settings,
                        std::uint64_t now) {
  const TicketTimes times{static_cast<std::uint8_t>(ticket.severity),
                          static_cast<std::uint8_t>(ticket.status), ticket.opened_at,
                          ticket.first_response_at, ticket.resolved_at};
  ipc::SlaView sla;
  const auto due = ticket_deadlines(times, settings.targets, now);
  if (!due) return sla;
  sla.first_response_due = due->first_response_due;
  // The resolution deadline is filled in only while the result counts the ticket as open.
  if (due->open) sla.resolution_due = due->resolution_due;
  sla.breached = due->overdue;
  return sla;
}

}  // namespace vantrel::api::support
