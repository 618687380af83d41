#pragma once
// Support tickets as the interface shows them. A ticket is no stored object: it is folded afresh
// from the support items (each support message's ticket part, and on the support account the
// team's own entries) every time it is listed or opened, and its service-level deadlines come
// from the support settings.
//
// Who may write what: the support side (the support account) writes messages and status changes
// by mail and, on its own devices, the team entries; the ticket's opener writes the opening, its
// messages, ratings and a status change to open or closed. On the user's device the support side
// is a received item from the support account; on the support account it is this account's own
// (outgoing) items, and the opener must be the ticket's requester.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vantrel/ipc/support/support.hpp"
#include "vantrel/proto/support/support_settings.hpp"
#include "vantrel/proto/support/ticket_part.hpp"

namespace vantrel::api::support {

// One support message or team entry.
struct SupportItem {
  std::string from;  // the sender's address text (this account's for outgoing mail)
  std::string from_name;
  proto::Id16 message_id{};  // the carrying message's id, or the team entry's
  std::uint64_t at = 0;      // Unix seconds
  proto::TicketPart part;
  std::string text;  // the body above the armour, or the team entry's text
  std::vector<std::string> attachments;
  bool outgoing = false;  // sent by this account; team entries always
  bool read = true;       // team entries always
  friend bool operator==(const SupportItem&, const SupportItem&) = default;
};

// Whose tickets are folded: the user's (`support_view` false) or the support account's own.
struct SupportViewer {
  std::string support_account;  // the support account's address text
  bool support_view = false;
};

// The tickets of the items, latest activity first (ties: the id text ascending). The items are
// walked by time, ties by message id, every opening before the rest; an item counts only as its
// author may write it, only for a ticket already opened and not when dated more than 300 seconds
// before the opening. Never fails.
std::vector<ipc::TicketSummary> build_ticket_views(const SupportViewer& viewer,
                                                   std::span<const SupportItem> items);

// The ticket's deadlines at `now` from its severity's targets: the first response due while none
// was given, the resolution due while it is open or waiting on the user; breached when a due time
// is earlier than the response or resolution it bounds (or than `now` while there is none).
ipc::SlaView ticket_sla(const ipc::TicketSummary& ticket, const proto::SupportSettings& settings,
                        std::uint64_t now);

}  // namespace vantrel::api::support
