#pragma once
// Queueing an outgoing message: sealed once, its archive copy, one key packet per recipient
// device (each advancing that device's ratchet session), the outbox rows and the sent mailbox
// entry, all in one store transaction. The outbox map and the mailbox take the message only after
// COMMIT, so a failure anywhere leaves store, memory and sessions as they were.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/mail/store/archive_copies.hpp"

namespace vantrel::mail {

// One peer of the message: its address text, its kind (a blind copy or not) and the keys of its
// devices that get a key packet now (confirmed devices with a pre-key).
struct SendRecipient {
  std::string address;
  proto::RecipientKind kind = proto::RecipientKind::Visible;
  std::vector<PeerDeviceKeys> devices;
};

struct QueueMessageInput {
  crypto::OutgoingMessage message;
  std::vector<Id16> attachment_items;  // one item per attachment descriptor, in order
  std::optional<Id16> message_id;      // none: a fresh random id
  std::vector<SendRecipient> recipients;
  std::optional<ArchiveSettings> archive;  // the archive the message is also sealed for
  OwnDeviceKeys own;
  std::string own_address;
  std::uint64_t expiry_window = 0;  // seconds a queued message waits before it expires
};

struct QueuedMessage {
  Id16 message_id{};
  std::optional<QueuedArchiveCopy> archive_copy;
};

// The job. Errors: attachment items and descriptors of different counts UnexpectedFrame (before
// anything); a seal failure CryptoFault with its code; an archive copy or session write failure
// Storage; an outbox or mailbox write failure MailError.
StoreJobBody<QueuedMessage> queue_message_job(QueueMessageInput input);

}  // namespace vantrel::mail
