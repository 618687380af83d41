#pragma once
// What the mail, transfer and arrival code calls to get an item's content: the local store
// first, then the account's other devices one after the other, each asked at most once per call
// (`fetch_and_sync`). Only own devices are asked: a contact's device would only learn the wanted
// id and have its ratchet moved for nothing.
//
// Candidates, each once and never this device: the autosync hub, the device whose op wrote the
// item's entry in the sync log (its origin), then every own device in ascending id order.
//
// Store errors end a call at once; an exchange that fails only puts its device on the failure
// list, and a call that asked every candidate in vain answers Unavailable with that list. No
// deadline of the calls' own: each exchange runs under the exchange time-out.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/delivery/fetch.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {

// What the store holds of an item: its record, a complete attachment's plaintext, no
// attachments at all (an attachment was asked of an item without any), or nothing yet.
namespace stored_content {
struct Record {
  proto::MessageRecord record;
};
struct Bytes {
  crypto::SecretBytes bytes;
};
struct NoAttachments {};
struct Missing {};
}  // namespace stored_content
using StoredContent = std::variant<stored_content::Record, stored_content::Bytes,
                                   stored_content::NoAttachments, stored_content::Missing>;

// One store job. An item the mailbox does not hold, or of a kind other than received or sent, is
// MailError; so is a part index beyond the attachments or their items. A record read failure is
// Storage, an attachment that cannot be loaded or read back AttachmentStore. A part whose chunks
// are not all stored answers the record (the message is here, the attachment is not).
rt::awaitable<std::expected<StoredContent, DeliveryError>> load_stored_content(
    EngineHandle engine, proto::Id16 item, std::optional<std::uint64_t> part);

// The same for the item's record, under the caller's own store job: what is built from the record
// there is all that has to leave the store thread. None where `load_stored_content` answers
// Missing. The record is not wrapped in a StoredContent: each move of a record copies its inline
// signature.
std::expected<std::optional<proto::MessageRecord>, DeliveryError> stored_record_in(
    MailState& state, store::Store& store, proto::Id16 item);

// The records of many items in one store job, in the given order, each as `load_stored_content`
// without a part answers it (Record, Missing, or its own error: an item the mailbox does not
// hold, a read that failed). Items are read until the records read hold `max_bytes` of subject
// and bodies (at least one item), so the answer may cover only a prefix of `items`: its length
// says how many were read. Only a job that cannot run at all fails as a whole.
rt::awaitable<
    std::expected<std::vector<std::expected<StoredContent, DeliveryError>>, DeliveryError>>
load_stored_records(EngineHandle engine, std::vector<proto::Id16> items, std::size_t max_bytes);

// The devices to ask for the item, in order; may be empty.
rt::awaitable<std::expected<std::vector<proto::DeviceId>, DeliveryError>> fetch_candidates(
    EngineHandle engine, proto::Id16 item);

namespace fetch_result {
struct Stored {
  proto::MessageRecord record;
};
struct Unavailable {
  std::vector<proto::DeviceId> failed;  // the candidates whose exchange failed, in order
};
struct Content {
  crypto::SecretBytes bytes;
};
struct NoAttachments {};
// A message this device is still sending and has not sealed yet: no other device can have it.
struct NotYetSealed {};
}  // namespace fetch_result
using FetchOutcome = std::variant<fetch_result::Stored, fetch_result::Unavailable>;
using AttachmentOutcome = std::variant<fetch_result::Content, fetch_result::NoAttachments,
                                       fetch_result::NotYetSealed, fetch_result::Unavailable>;

// The item's record, from the store or fetched.
rt::awaitable<std::expected<FetchOutcome, DeliveryError>> fetch_from_peer(EngineHandle engine,
                                                                          proto::Id16 item);
// The plaintext of the item's attachment `index`, from the store or fetched.
rt::awaitable<std::expected<AttachmentOutcome, DeliveryError>> fetch_attachment(
    EngineHandle engine, proto::Id16 item, std::uint64_t index);

// The same, driven to their end on `runtime` while the calling thread blocks. Never on a thread
// of the runtime (a fatal error), nor while holding the mail-state or store lock.
std::expected<FetchOutcome, DeliveryError> fetch_blocking(const rt::Handle& runtime,
                                                          EngineHandle engine, proto::Id16 item);
std::expected<AttachmentOutcome, DeliveryError> fetch_attachment_blocking(const rt::Handle& runtime,
                                                                          EngineHandle engine,
                                                                          proto::Id16 item,
                                                                          std::uint64_t index);

// What the arrival handling needs of an arrived message: its id as text, its sender, subject and
// text body, its attachments' names, whether it answers another message, and whether the state
// lookup says the id's entry has reached its settled state.
struct ArrivalSummary {
  std::string id_text;  // the message id, 32 lowercase hex digits
  std::string sender;
  std::string subject;
  std::string text_body;
  std::vector<std::string> attachment_names;
  bool in_reply = false;
  bool settled = false;
  friend bool operator==(const ArrivalSummary&, const ArrivalSummary&) = default;
};
// Asked with the id text; the caller takes and releases its own lock inside.
using SettledLookup = std::function<bool(std::string_view id_text)>;

// The arrived item from the store or the own devices (`fetch_from_peer`); none when no device
// has it. Errors are the local steps'.
rt::awaitable<std::expected<std::optional<ArrivalSummary>, DeliveryError>> fetch_arrival(
    EngineHandle engine, proto::Id16 item, SettledLookup settled);

}  // namespace vantrel::mail
