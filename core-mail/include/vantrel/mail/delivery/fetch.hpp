#pragma once
// Fetching one mailbox item's content from another of the account's own devices: the asking side
// of the own-device fetch. One call is one exchange on one new stream:
//
//   1. the device is looked up among the own devices (a contact's device, or any other, is
//      NotAContact before anything is dialled or sealed);
//   2. its live connection, else its remembered reach dialled under the exchange time-out and
//      registered (none remembered: NoDevice; the dial's deadline: Timeout; its failure:
//      Transport);
//   3. a sealed `FetchItem` with the item id in one `Sync` frame;
//   4. the first answer: a `Sync` that opens to `ItemUnavailable` for the same id ends the
//      exchange not completed (any other sync message is UnexpectedFrame); a `Message` header
//      for the same id goes on; anything else is UnexpectedFrame;
//   5. the content: exactly ceil(size / 1 MiB) `Chunk` frames adding up to the announced size
//      (over 32 MiB is Codec; a chunk past the size, a short total or another frame is
//      UnexpectedFrame);
//   6. the author from the mailbox item (`find_author_job`: a received item's sender, or this
//      account for a sent one; none is MailError), and the key of the header's sender device
//      among that account's devices (this device, an own device, or one of the contact's; none
//      is NotAContact): the author is only looked up to check the signature;
//   7. the content opened, checked and stored (`store_fetched_content_job`);
//   8. the attachments in scope, each pulled in the pull's fetch mode (a `Missing` leaves it
//      incomplete, the fourth refused copy of a chunk is AttachmentStore);
//   9. one `End`, and the message's content-complete flag brought in line.
//
// A fetch answer names the message's author in the header's sender device; the content itself
// is sealed by the device that serves it, so it is opened as that device's.
//
// What was stored before a failure stays stored; a dialled connection stays registered.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/session_jobs.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

// Which of the item's attachments are fetched after its record: none, all, or the one at
// `index` (none when the index is not below the count). Not sent to the device.
struct FetchScope {
  enum class Kind : std::uint64_t { Message = 0, MessageWithAttachments = 1, Attachment = 2 };
  Kind kind = Kind::Message;
  std::uint64_t index = 0;  // Attachment only

  static FetchScope message() { return {Kind::Message, 0}; }
  static FetchScope with_attachments() { return {Kind::MessageWithAttachments, 0}; }
  static FetchScope attachment(std::uint64_t i) { return {Kind::Attachment, i}; }
  friend bool operator==(const FetchScope&, const FetchScope&) = default;
};

struct ExchangeOutcome {
  // The device sent the item and the exchange ran to its end; false when it answered that it
  // does not hold the item (the other fields then mean nothing).
  bool completed = false;
  bool message_stored = false;     // the record was not stored here before
  bool part_missing = false;       // an attachment in scope is still incomplete
  std::uint64_t parts_stored = 0;  // attachments in scope complete at the end (saturating)
  friend bool operator==(const ExchangeOutcome&, const ExchangeOutcome&) = default;
};

rt::awaitable<std::expected<ExchangeOutcome, DeliveryError>> fetch_and_sync(EngineHandle engine,
                                                                            proto::DeviceId device,
                                                                            proto::Id16 item,
                                                                            FetchScope scope);

// Whose content a fetched item holds: a received item's sender (own clear), or this account for
// a sent item (own set); none for no item, another kind, or a received item without a sender.
// `stored` tells whether the item's record is stored here already.
struct FetchAuthor {
  std::string address;
  bool own = false;
  bool stored = false;
};
StoreJobBody<std::optional<FetchAuthor>> find_author_job(proto::Id16 item, std::string own_address);

}  // namespace vantrel::mail
