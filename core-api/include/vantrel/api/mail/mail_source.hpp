#pragma once
// The mail readers' source. A `MailSource` runs a reader on the calling thread (a blocking-pool
// thread: mail jobs never read on a worker) with the mail state held; the reader answers from
// the mailbox and, where a store is given, the stored messages.
//
// Two sources: the running session's (its engine's mail-state lock, then its store lock, the
// order of every store job; a state left stale by a failed job is rebuilt first) and the empty
// in-memory store (the system folders only, no store), which answers while no session runs.

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "vantrel/ipc/mail/conversation.hpp"
#include "vantrel/mail/delivery/delivery_error.hpp"
#include "vantrel/mail/store/mail_state.hpp"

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

class MailSource {
 public:
  virtual ~MailSource() = default;
  // Runs `reader` on the calling thread with the state held. A state that cannot be made
  // current (a stale state whose rebuild failed) answers that failure without running it.
  virtual std::expected<void, mail::DeliveryError> read(const MailReader& reader) = 0;
};

// The empty in-memory store: a mailbox of the system folders only and nothing else.
class EmptyMailSource final : public MailSource {
 public:
  EmptyMailSource();
  std::expected<void, mail::DeliveryError> read(const MailReader& reader) override;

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
