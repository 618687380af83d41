/*
 * Gives the settings code one interface to a mailbox's retention rules and mail privacy, with two
 * hosts behind it. One owns a mailbox in memory and guards it with a mutex; the other forwards
 * each call to the session's settings backend. Callers hand in callbacks and get a KindResult
 * back, so they need not know which host they have.
 */
#include "vantrel/api/settings/mail_host.hpp"

#include <mutex>
#include <utility>

#include "vantrel/api/session/session.hpp"
#include "vantrel/api/session/utilities.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

// An empty mailbox in memory; its reads and updates take turns under one lock.
class MemoryMailHost final : public AppMailHost {
 public:
  MemoryMailHost(std::shared_ptr<const proto::Clock> clock, mail::Mailbox mailbox)
      : clock_(std::move(clock)), mailbox_(std::move(mailbox)) {}

  std::uint64_t now_secs() const override {
    // Without a clock the system time is used.
    return clock_ ? clock_->now_unix_secs() : proto::SystemClock().now_unix_secs();
  }
  KindResult<void> read(const Read& read) const override {
    // The callback runs with the mutex held, and std::mutex is not recursive, so it must not call
    // back into this host.
    std::lock_guard lock(mutex_);
    read(mailbox_, mailbox_.retention);
    return {};
  }
  KindResult<void> update(const Update& update) const override {
    std::lock_guard lock(mutex_);
    // The callback edits a copy of the retention state, which replaces the stored one only on
    // success. The mailbox itself is passed directly, so changes made to it are not undone by a
    // refusal.
    mail::RetentionState next = mailbox_.retention;
    if (auto r = update(mailbox_, next); !r) return r;
    mailbox_.retention = std::move(next);
    return {};
  }
  KindResult<proto::MailPrivacy> privacy() const override {
    std::lock_guard lock(mutex_);
    return mailbox_.privacy;
  }
  KindResult<void> set_privacy(bool read_receipts, std::uint8_t attachments) const override {
    // The number is checked before the cast, which relies on OnDemand being the highest
    // enumerator.
    if (attachments > static_cast<std::uint8_t>(proto::AttachmentPolicy::OnDemand))
      return std::unexpected(ErrorKind::InvalidSetting);
    std::lock_guard lock(mutex_);
    mailbox_.privacy = {read_receipts, static_cast<proto::AttachmentPolicy>(attachments)};
    return {};
  }

 private:
  std::shared_ptr<const proto::Clock> clock_;
  // Mutable because the interface's methods are const, even those that update.
  mutable std::mutex mutex_;
  mutable mail::Mailbox mailbox_;
};

// The running mailbox through the engine's settings jobs.
class SessionMailHost final : public AppMailHost {
 public:
  explicit SessionMailHost(std::shared_ptr<mail::MailSettingsBackend> backend)
      : backend_(std::move(backend)) {}

  std::uint64_t now_secs() const override { return backend_->now_secs(); }
  KindResult<void> read(const Read& read) const override { return backend_->with_retention(read); }
  KindResult<void> update(const Update& update) const override {
    return backend_->update_retention(update);
  }
  KindResult<proto::MailPrivacy> privacy() const override { return backend_->read_privacy(); }
  KindResult<void> set_privacy(bool read_receipts, std::uint8_t attachments) const override {
    return backend_->write_privacy(read_receipts, attachments);
  }

 private:
  std::shared_ptr<mail::MailSettingsBackend> backend_;
};

}  // namespace

std::shared_ptr<AppMailHost> memory_mail_host(std::shared_ptr<const proto::Clock> clock) {
  return memory_mail_host(std::move(clock), mail::new_mailbox(proto::MailboxMeta{}, {}));
}

std::shared_ptr<AppMailHost> memory_mail_host(std::shared_ptr<const proto::Clock> clock,
                                              mail::Mailbox mailbox) {
  return std::make_shared<MemoryMailHost>(std::move(clock), std::move(mailbox));
}

std::shared_ptr<AppMailHost> session_mail_host(const Session& session) {
  return std::make_shared<SessionMailHost>(session_summary_copy(session));
}

}  // namespace vantrel::api
