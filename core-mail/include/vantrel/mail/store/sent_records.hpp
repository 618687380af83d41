#pragma once
// The records this device keeps of the messages it sent, repaired at engine start, and the
// look-up of a received message whose sender's reply token a sponsor grant still covers. Both run
// in a store job, under the mail-state and store locks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/mail/store/sessions.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/mail/mail_party.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

// For each sent item of the mailbox, in id order, that has no sent record while the outbox still
// holds its sealed content: the record is rebuilt (`key_id_record`, the item's attachment items,
// `time`) and written in a transaction of its own. An item whose record cannot be built (content
// that does not open, more than 100 blind copies or attachment items, an own address over 47
// bytes) or whose envelope is gone stays without one. A store error reading or writing ends the
// step with it; what was written before stays. Answers how many records were written.
store::StoreResult<std::size_t> restore_sent_records(store::Store& store, const OutboxMap& outbox,
                                                     const Mailbox& mailbox,
                                                     const OwnDeviceKeys& own,
                                                     std::string_view own_address,
                                                     std::uint64_t time);

// The reply token of the first received message, in id order, whose inbox record carries one for
// `sender_id` that expires after `now` and whose key is the sponsor id of a grant of `grants` that
// has not ended at `now` (active or in its 30 days of grace). Records that cannot be read are
// skipped; none matching: none.
std::optional<proto::ReplyToken> sponsor_signed_inbox_record(
    store::Store& store, const Mailbox& mailbox, std::span<const proto::SponsorGrant> grants,
    const proto::Id16& sender_id, std::uint64_t now);

}  // namespace vantrel::mail
