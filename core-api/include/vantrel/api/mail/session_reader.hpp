#pragma once
// The session's mail reader: what the follow-ups, support and offsite services read of the
// account's mail without holding the session. Messages and attachments are read through the
// session's `MailSource` (the mail state and store held for one read), and what is not here is
// asked of the account's other devices through the delivery engine, with no lock of the reader
// held meanwhile. No operation fails: every failure reads as none.
//
// It keeps, for each content asked of the other devices without success, the devices whose
// exchange failed, keyed by message and optional attachment index (an absent index first), and the
// attachments still being sealed here, to be fetched later; scan verdicts are kept by the session's
// rule state, keyed by message and attachment index. Views are built afresh on each call, so flags
// and arriving content always show.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::mail {
struct DeliveryEngine;
using EngineHandle = std::shared_ptr<DeliveryEngine>;
}  // namespace vantrel::mail
namespace vantrel::scan::rules {
class RuleState;
}  // namespace vantrel::scan::rules

namespace vantrel::api {

class MailSource;
struct Session;

// One content-cache key: a message, and one of its attachments or (no index) the message itself.
struct ReaderContentKey {
  proto::Id16 message{};
  std::optional<std::uint32_t> index;
  friend auto operator<=>(const ReaderContentKey&, const ReaderContentKey&) = default;
};

// A device whose exchange for a content failed: its id and the two texts the reader's id table
// holds for it (its kind and platform; empty when the table does not name it).
struct ReaderPartRecord {
  proto::Id16 id{};
  std::string first;
  std::string second;
  friend bool operator==(const ReaderPartRecord&, const ReaderPartRecord&) = default;
};

// The reader's fixed look-ups, given when it is made.
struct ReaderTables {
  std::map<proto::Id16, std::pair<std::string, std::string>> ids;
  std::map<proto::Id16, std::uint64_t> values;
  std::set<std::string, std::less<>> texts;
};

class SessionMailReader {
 public:
  // `engine` null: nothing is asked of other devices (the empty store's reader).
  SessionMailReader(std::shared_ptr<MailSource> source, mail::EngineHandle engine,
                    rt::Handle runtime, std::shared_ptr<scan::rules::RuleState> rules,
                    ReaderTables tables = {});

  // The message's view: received, sent and imported messages from the store; a received or sent
  // one not here is fetched from the other devices (a fetch in vain is kept under the message).
  // Drafts and unknown ids: none, and nothing is asked.
  std::optional<ipc::ConversationMessageView> message_view(const proto::Id16& message);
  // The attachment's plaintext: from the store, else (received and sent) fetched from the other
  // devices. Drafts, an index past the attachments and content not found: none.
  std::optional<crypto::SecretBytes> attachment_bytes(const proto::Id16& message,
                                                      std::uint32_t index);
  // The attachment's scan record: the verdict kept, else a scan of its bytes made now and kept.
  // Without a rule state, or without the attachment or its bytes: none.
  std::optional<ipc::ScanFacts> attachment_scan(const proto::Id16& message, std::uint32_t index);
  // Bit n set for each blocked attachment class n of the organisation policy in force (the
  // source's attachment rules); 0 without one.
  std::uint32_t blocked_class_mask();
  // The devices whose exchange failed when the content was last asked of them in vain, with
  // their texts (empty when none failed: no device had it); none when it was not asked.
  std::optional<std::vector<ReaderPartRecord>> cached_part_records(
      const proto::Id16& message, std::optional<std::uint32_t> index) const;
  bool reader_text_listed(std::string_view text) const;
  std::optional<std::uint64_t> reader_id_value(const proto::Id16& id) const;
  // Whether the attachment is one still being sealed here, to be fetched later.
  bool fetch_pending(const proto::Id16& message, std::uint32_t index) const;

 private:
  void remember_asked(ReaderContentKey key, std::vector<proto::Id16> devices);

  std::shared_ptr<MailSource> source_;
  mail::EngineHandle engine_;
  rt::Handle runtime_;
  std::shared_ptr<scan::rules::RuleState> rules_;
  const ReaderTables tables_;

  mutable std::mutex content_mutex_;
  std::map<ReaderContentKey, std::vector<proto::Id16>> asked_;
  mutable std::mutex pending_mutex_;
  std::set<std::pair<proto::Id16, std::uint32_t>> pending_;
};

// The running session's reader: its mail source, engine, runtime and rule state, with the
// account's other devices in its id table (their kind and platform texts).
std::shared_ptr<SessionMailReader> session_mail_reader(Session& session);

}  // namespace vantrel::api
