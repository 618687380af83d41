#pragma once
// The delivery state of sent mail as the views show it: one record per recipient of a message
// the outbox holds, and the counts of the listings of "sent" and "outbox".

#include <optional>
#include <vector>

#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/ipc/mail/listing.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/outbox_map.hpp"

namespace vantrel::api {

// One view per recipient of the message's outbox entry, in recipient order: waiting, delivering
// (with the per cent sent), delivered and read (with their time), expired, cancelled. The display
// names are left for the caller, who knows the contacts. None when the outbox holds no entry.
std::optional<std::vector<ipc::DeliveryView>> delivery_views(const mail::OutboxMap& outbox,
                                                             const proto::Id16& message_id);

// The recipients of the message's outbox entry counted: not yet delivered (waiting, delivering),
// delivered (read included, and counted in read too), failed (expired, cancelled). None when the
// outbox holds no entry.
std::optional<ipc::DeliveryCountsView> delivery_counts(const mail::OutboxMap& outbox,
                                                       const proto::Id16& message_id);

// Each message of the conversation that was sent from this account, is a draft or stands in the
// outbox gets the delivery views of its outbox entry (null when there is none).
void fill_conversation_delivery(ipc::ConversationView& view, const mail::OutboxMap& outbox);

// In the listings of "sent" and "outbox" only: each item gets the counts of its conversation's
// latest message that the outbox holds (null when none does).
void fill_listing_delivery(ipc::FolderListing& listing, mail::Mailbox& mailbox,
                           const mail::OutboxMap& outbox);

}  // namespace vantrel::api
