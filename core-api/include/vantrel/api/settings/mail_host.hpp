#pragma once
// The mail host of a settings service (its mail-options handle): what the settings need of the
// account's mail data. The session's handle reaches the running mailbox through its engine's jobs;
// the application-level one is an in-memory mailbox that starts empty and is lost at exit. Every
// call blocks: call it on a blocking thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "vantrel/api/account/account.hpp"
#include "vantrel/mail/delivery/blocking_jobs.hpp"
#include "vantrel/mail/store/mailbox.hpp"
#include "vantrel/proto/base/clock.hpp"

namespace vantrel::api {

struct Session;

class AppMailHost {
 public:
  // A read gets a snapshot of the mailbox and the retention state.
  using Read = std::function<void(mail::Mailbox&, const mail::RetentionState&)>;
  // An update may change the retention state; its failure is answered and nothing is written.
  using Update = std::function<KindResult<void>(mail::Mailbox&, mail::RetentionState&)>;

  virtual ~AppMailHost() = default;
  virtual std::uint64_t now_secs() const = 0;
  // storage_failed when the mailbox cannot be read or written.
  virtual KindResult<void> read(const Read& read) const = 0;
  virtual KindResult<void> update(const Update& update) const = 0;
  virtual KindResult<proto::MailPrivacy> privacy() const = 0;
  // `attachments` 0 all, 1 last 90 days, 2 on demand; another value is invalid_setting.
  virtual KindResult<void> set_privacy(bool read_receipts, std::uint8_t attachments) const = 0;
};

// The in-memory handle: an empty mailbox and its state behind one lock (the meta lock and the
// pair lock of the mailbox are that one lock: nothing else shares it).
std::shared_ptr<AppMailHost> memory_mail_host(std::shared_ptr<const proto::Clock> clock);
// The same over a mailbox of its own (an update's callback gets it and may change it).
std::shared_ptr<AppMailHost> memory_mail_host(std::shared_ptr<const proto::Clock> clock,
                                              mail::Mailbox mailbox);
// The running session's handle over its engine.
std::shared_ptr<AppMailHost> session_mail_host(const Session& session);

}  // namespace vantrel::api
