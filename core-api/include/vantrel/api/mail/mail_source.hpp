#pragma once
// The mail readers' source. A `MailSource` runs a reader on the calling thread (a blocking-pool
// thread: mail jobs never read on a worker) with the mail state held; the reader answers from
// the mailbox and, where a store is given, the stored messages.
//
// Two sources: the running session's (its engine's mail-state lock, then its store lock, the
// order of every store job; a state left stale by a failed job is rebuilt first) and the empty
// in-memory store (the system folders only, no store), which answers while no session runs.
//
// Beside the bulk `read`, a source answers eleven single look-ups, each one read of its own that
// returns an owned copy (none when the thing is not here or the read fails). The empty store
// answers every one but `mailbox` at once, without a lock and without allocating: it holds
// nothing.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/store/mail_state.hpp"
#include "vantrel/proto/mail/message_content.hpp"
#include "vantrel/scan/rules/scan.hpp"

// Declarations only: the readers of the mailbox (the tray's counts, the notifier's summaries)
// include this header, and the app session and the delivery engine weigh several times the
// mailbox's own headers in every unit that includes them.
namespace vantrel::api {
struct Session;
}  // namespace vantrel::api
namespace vantrel::mail {
struct DeliveryEngine;
using EngineHandle = std::shared_ptr<DeliveryEngine>;
}  // namespace vantrel::mail
namespace vantrel::proto {
struct DeviceList;
}  // namespace vantrel::proto
namespace vantrel::scan::rules {
class RuleState;
}  // namespace vantrel::scan::rules

namespace vantrel::api {

// What a reader is given: the mail state (held for the whole read) and the store (null for the
// empty store), with the engine time in whole seconds (0 for the empty store), the session's
// attachment scan service (null for the empty store), and the account's other devices, from
// which content missing here is awaited (none for the empty store).
struct MailRead {
  mail::MailState& state;
  store::Store* store = nullptr;
  std::uint64_t now = 0;
  scan::rules::RuleState* rules = nullptr;
  std::span<const ipc::AwaitedDeviceView> awaited{};
};

using MailReader = std::function<void(MailRead&)>;

// One recipient of a sent message as its outbox entry stands (status 0 waiting ... 5 cancelled,
// with its time; the display name is left for the caller, who knows the contacts).
using RecipientDelivery = ipc::DeliveryView;
// One of the account's other devices, from which content missing here is awaited.
using HoldingDevice = ipc::AwaitedDeviceView;

// The organisation's blocked attachment classes (bit n blocks class n) and the strict flag the
// type check takes with them; no source sets the flag.
struct AttachmentRules {
  std::uint16_t blocked = 0;
  bool strict = false;
  friend bool operator==(const AttachmentRules&, const AttachmentRules&) = default;
};

class MailSource {
 public:
  virtual ~MailSource() = default;
  // Runs `reader` on the calling thread with the state held. A state that cannot be made
  // current (a stale state whose rebuild failed) answers that failure without running it.
  virtual std::expected<void, mail::DeliveryError> read(const MailReader& reader) = 0;

  // The look-ups, in their fixed order. Each but `mailbox` is one `read`.
  // The mailbox, lent to `visit` for the time of the call.
  virtual std::expected<void, mail::DeliveryError> mailbox(
      const std::function<void(const mail::Mailbox&)>& visit);
  // The opened content of a received, sent or imported message stored here (an imported one's
  // from its kept bytes).
  virtual std::optional<proto::MessageContent> message_content(const proto::Id16& message);
  // The attachment's plaintext when all of it is here.
  virtual std::optional<crypto::SecretBytes> attachment_bytes(const proto::Id16& message,
                                                              std::uint64_t index);
  // The scan verdict kept for the attachment (under the look-up setting now in effect).
  virtual std::optional<scan::rules::ScanVerdict> attachment_verdict(const proto::Id16& message,
                                                                     std::uint64_t index);
  // One entry per recipient of the message's outbox entry, in recipient order.
  virtual std::optional<std::vector<RecipientDelivery>> delivery_states(const proto::Id16& message);
  virtual AttachmentRules attachment_rules();
  // The reputation kept for the attachment (2 known bad, any other value unknown).
  virtual std::optional<std::uint8_t> attachment_reputation(const proto::Id16& message,
                                                            std::uint64_t index);
  // When the stored draft is due to be sent.
  virtual std::optional<std::uint64_t> draft_due_at(const proto::Id16& draft);
  // Whether the sender sends automated mail (a device of kind Gateway or later in the sender's
  // contact entry); false here, where no key book is known.
  virtual bool is_automated_sender(std::string_view user_id);
  // The devices the content is awaited from while it is missing here: the message body (no
  // index) or that attachment. None when it is here, the message is unknown, the attachment was
  // removed from this device or no other device exists.
  virtual std::optional<std::vector<HoldingDevice>> not_available_on(
      const proto::Id16& message, std::optional<std::uint64_t> index);
  // Whether the message's attachments were removed from this device.
  virtual bool attachment_not_kept(const proto::Id16& message, std::uint64_t index);
};

// The empty in-memory store: a mailbox of the system folders only and nothing else.
class EmptyMailSource final : public MailSource {
 public:
  EmptyMailSource();
  std::expected<void, mail::DeliveryError> read(const MailReader& reader) override;
  std::optional<proto::MessageContent> message_content(const proto::Id16&) override {
    return std::nullopt;
  }
  std::optional<crypto::SecretBytes> attachment_bytes(const proto::Id16&, std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<scan::rules::ScanVerdict> attachment_verdict(const proto::Id16&,
                                                             std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<std::vector<RecipientDelivery>> delivery_states(const proto::Id16&) override {
    return std::nullopt;
  }
  AttachmentRules attachment_rules() override { return {}; }
  std::optional<std::uint8_t> attachment_reputation(const proto::Id16&, std::uint64_t) override {
    return std::nullopt;
  }
  std::optional<std::uint64_t> draft_due_at(const proto::Id16&) override { return std::nullopt; }
  bool is_automated_sender(std::string_view) override { return false; }
  std::optional<std::vector<HoldingDevice>> not_available_on(
      const proto::Id16&, std::optional<std::uint64_t>) override {
    return std::nullopt;
  }
  bool attachment_not_kept(const proto::Id16&, std::uint64_t) override { return false; }

 private:
  std::mutex mutex_;
  mail::MailState state_;
};

// The running session's mailbox through its delivery engine, with its attachment scan service
// and the account's other devices as the session's device list names them when it is made.
class SessionMailSource final : public MailSource {
 public:
  explicit SessionMailSource(mail::EngineHandle engine,
                             std::shared_ptr<scan::rules::RuleState> rules = nullptr,
                             std::vector<ipc::AwaitedDeviceView> awaited = {})
      : engine_(std::move(engine)), rules_(std::move(rules)), awaited_(std::move(awaited)) {}
  std::expected<void, mail::DeliveryError> read(const MailReader& reader) override;
  // From the organisation policy the engine holds.
  AttachmentRules attachment_rules() override;
  // `known_state_check` over the engine's key book, read-locked for the look-up (blocks).
  bool is_automated_sender(std::string_view user_id) override;
  const mail::EngineHandle& engine() const noexcept { return engine_; }

 private:
  mail::EngineHandle engine_;
  std::shared_ptr<scan::rules::RuleState> rules_;
  std::vector<ipc::AwaitedDeviceView> awaited_;
};

// The session-backed source of a running session.
std::shared_ptr<MailSource> session_mail_source(Session& session);

// The devices of `list` other than `own`, in list order, as the mail views name them.
std::vector<ipc::AwaitedDeviceView> other_devices(const proto::DeviceList& list,
                                                  const proto::DeviceId& own);

}  // namespace vantrel::api
