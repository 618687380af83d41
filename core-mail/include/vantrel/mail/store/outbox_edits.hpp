#pragma once
// Edits of queued recipients after queueing: a read receipt, the sender's transfer outcome, a
// retry of an expired recipient, and the expiry of messages past their time. Each record is
// written in a transaction of its own and the outbox map takes it after COMMIT; an operation of
// several transactions keeps the ones committed before a failure.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/mail/store/mail_store_error.hpp"
#include "vantrel/mail/store/outbox_map.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::mail {

// A read receipt from `device`: the first recipient delivered to that device becomes read(at).
// Answers its address and new state, or none when nothing changed.
MailResult<std::optional<std::pair<std::string, proto::RecipientStatus>>> outbox_mark_read(
    OutboxMap& outbox, store::Store& store, const Id16& message_id, const proto::DeviceId& device,
    std::uint64_t at);

// A waiting or delivering recipient takes a state that differs from its own; true when written.
MailResult<bool> outbox_set_recipient_state(OutboxMap& outbox, store::Store& store,
                                            const Id16& message_id, std::uint32_t index,
                                            const proto::RecipientStatus& state);

// The expired recipient of that address waits again, the message expiring at now + window
// (saturated); the record is written first. NotAvailable for an unknown message or address, or
// a recipient that is not expired.
MailResult<void> outbox_retry_recipient(OutboxMap& outbox, store::Store& store,
                                        const Id16& message_id, std::string_view address,
                                        std::uint64_t now, std::uint64_t window);

struct ExpiredRecipients {
  Id16 message_id{};
  std::vector<std::string> addresses;  // index order
  friend bool operator==(const ExpiredRecipients&, const ExpiredRecipients&) = default;
};

// For every message with now >= expires_at: the finished recipients whose reach is not done get
// it completed, then the waiting and delivering ones become expired.
MailResult<std::vector<ExpiredRecipients>> outbox_expire_due(OutboxMap& outbox, store::Store& store,
                                                             std::uint64_t now);

}  // namespace vantrel::mail
