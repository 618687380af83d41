/*
 * Restores an existing account from its recovery phrase, with a backup file if one is given.
 * Beginning checks the phrase against the user and keeps the resulting identity in the shared
 * restore state; finishing takes it out, checks it with the directory service, installs the
 * account, publishes its device keys, sets the lock and starts the session. The account passes to
 * the session start through the onboarding's parked place. The installation stays marked as
 * unfinished until the session runs, and failures between the installation and that point erase
 * what was written.
 */
#include "vantrel/shell/onboarding/restore_commands.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "vantrel/api/account/install.hpp"
#include "vantrel/api/account/onboarding_steps.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/api/account/unlock_settings.hpp"
#include "vantrel/api/account/views.hpp"
#include "vantrel/api/devices/device_list.hpp"
#include "vantrel/ipc/account/account.hpp"
#include "vantrel/ipc/json/value.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/shell/host/desktop_services.hpp"
#include "vantrel/shell/ipc/glue.hpp"
#include "vantrel/shell/ipc/pool_job.hpp"
#include "vantrel/shell/ipc/secret_args.hpp"
#include "vantrel/shell/ipc/ui_failure.hpp"
#include "vantrel/shell/mail/mail_source.hpp"
#include "vantrel/shell/onboarding/onboarding.hpp"
#include "vantrel/shell/session/on_slot.hpp"
#include "vantrel/shell/session/session.hpp"

namespace vantrel::shell {
namespace {

using proto::ErrorKind;
constexpr std::string_view kRestoreTarget = "vantrel::shell::onboarding::restore";

// The phrase is checked outside the lock, and a failed check leaves an identity from an earlier
// begin in place. A successful one replaces it.
std::expected<std::string, ipc::UiError> restore_begin_body(Restoring& r, std::string user,
                                                            const crypto::SecretBytes& phrase) {
  auto identity = api::check_restore_identity(secret_text(phrase), user);
  if (!identity) return ui_failure<std::string>(identity.error());
  // Formatted before the identity is moved into the shared state below.
  std::string user_id = proto::fmt_user_address(api::restore_user_address(*identity));
  {
    std::lock_guard lock(r.mutex);
    r.pending = std::move(*identity);
  }
  VANTREL_EVENT(rt::log::Level::Info, kRestoreTarget, "restore_begun");
  return user_id;
}

std::expected<void, ipc::UiError> restore_cancel_body(Restoring& r) {
  std::lock_guard lock(r.mutex);
  r.pending.reset();
  return {};
}

// For "  /a b \n" the first kept character is at 2 and the last at 5, which gives the four
// characters "/a b"; spaces inside a path survive.
std::string trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // A blank text must return here, since substr with npos as its start would throw.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(first, last - first + 1));
}

using FinishResult = std::expected<ipc::RestoreFinished, ipc::UiError>;

// Everything a restore wrote goes, on the blocking pool: the key file overwritten, the directory
// removed, and made again (empty) when it was there before the restore.
rt::awaitable<void> discard_restored(std::filesystem::path dir, bool existed) {
  // Answers nothing to its caller: a failed erase is only logged, so the user sees the failure
  // that led here. The account has to be closed before this runs.
  auto job = [dir = std::move(dir), existed]() -> api::KindResult<void> {
    auto erased = api::erase_account_data(dir);
    std::error_code ec;
    // An error in making the directory again is ignored; the job reports the erase's result.
    if (existed) std::filesystem::create_directories(dir, ec);
    return erased;
  };
  if (auto erased = co_await on_pool(std::move(job)); !erased) {
    VANTREL_EVENT(rt::log::Level::Warn, kRestoreTarget, "restore_erase_failed",
                  rt::log::code(erased.error()));
  }
}

rt::awaitable<FinishResult> restore_finish_body(Onboarding& o, Restoring& r, api::SessionSlot& slot,
                                                std::optional<std::string> backup,
                                                proto::LockMethod method, crypto::SecretBytes kept,
                                                std::uint16_t minutes) {
  // A view into `kept`, read again when the lock is set near the end, so `kept` must be neither
  // moved nor changed before then.
  const std::string_view text = secret_text(kept);
  std::optional<api::RestoreIdentity> identity;
  {
    std::lock_guard lock(r.mutex);
    // Taking the identity under the lock gives it to a single finish. It is not put back, so after
    // a failure further down the restore has to begin again.
    identity = std::move(r.pending);
    // A moved-from optional still holds a value; without the reset a later finish would find an
    // emptied identity instead of none.
    r.pending.reset();
  }
  if (!identity) co_return ui_failure<ipc::RestoreFinished>(ErrorKind::NotFound);
  // Decides twice below: whether the installation gets a passphrase, and how the unlock secret is
  // set.
  const bool chip = o.hardware_probe && o.hardware_probe();
  if (auto ok = api::validate_auto_lock_minutes(minutes); !ok) {
    co_return ui_failure<ipc::RestoreFinished>(ok.error());
  }
  if (auto ok = api::validate_unlock_secret(method, text, chip); !ok) {
    co_return ui_failure<ipc::RestoreFinished>(ok.error());
  }
  // Stays empty when no backup was named, and the account is then restored without one.
  std::optional<proto::Bytes> backup_bytes;
  if (backup) {
    const std::filesystem::path path = trimmed(*backup);
    std::error_code ec;
    // A path of nothing but blanks is answered like a missing file.
    if (path.empty() || !std::filesystem::exists(path, ec)) {
      co_return ui_failure<ipc::RestoreFinished>(ErrorKind::NotFound);
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) co_return ui_failure<ipc::RestoreFinished>(ErrorKind::NotFound);
    // The whole file is read into memory before anything is installed, so a missing or unopenable
    // backup is found while the disk is still untouched.
    backup_bytes.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An existing account is refused before anything is written. This also protects it from the
  // clean-up further down, which erases the whole directory.
  if (std::filesystem::exists(o.account_dir / "master.key")) {
    co_return ui_failure<ipc::RestoreFinished>(ErrorKind::AlreadyInitialized);
  }

  // The directory's record of the user, its identity key the phrase's byte for byte.
  auto device_list = co_await api::restore_directory_check(o.directory_url, *identity);
  if (!device_list) co_return ui_failure<ipc::RestoreFinished>(device_list.error());

  std::error_code ec;
  // Must be read before the installation, which writes into this directory; the clean-up needs to
  // know how things stood before.
  const bool existed = std::filesystem::exists(o.account_dir, ec);
  api::RestoreOptions options;
  options.directory = o.account_dir;
  options.server = o.directory_url;
  // Without a chip the secret becomes the passphrase of the installation. It is copied rather than
  // moved because `text` still points into `kept`.
  if (!chip) options.passphrase.emplace(kept.begin(), kept.end());
  options.platform = api::running_platform();
  options.kind = proto::DeviceKind::Desktop;
  options.backup = std::move(backup_bytes);
  // The installation stays marked in progress until the session runs: a restore cut off before
  // then is no account, and the next set-up erases it.
  options.keep_marker = true;
  // The import reads and writes the whole store: on the blocking pool.
  auto install = [&identity, &options, &device_list]() {
    return api::install_restored_account(*identity, options, *device_list);
  };
  auto restored = co_await on_pool(std::move(install));
  if (!restored) co_return ui_failure<ipc::RestoreFinished>(restored.error());

  // From here every failure takes the restored files away again, the account (and its store)
  // closed first.
  if (auto published = co_await api::upload_device_prekeys(restored->account); !published) {
    { api::Account closing = std::move(restored->account); }
    co_await discard_restored(o.account_dir, existed);
    co_return ui_failure<ipc::RestoreFinished>(published.error());
  }
  // Still owned by `restored`; the reference must not be used once the account has been moved out.
  api::Account& account = restored->account;
  // With a chip the chosen method and secret are set here. Without one the secret has already gone
  // in as the passphrase, so the method is Password and no secret is passed.
  const auto locked =
      chip ? api::set_unlock_secret(account, method, text, minutes)
           : api::set_unlock_secret(account, proto::LockMethod::Password, std::nullopt, minutes);
  if (!locked) {
    { api::Account closing = std::move(account); }
    co_await discard_restored(o.account_dir, existed);
    co_return ui_failure<ipc::RestoreFinished>(locked.error());
  }

  // Filled in before the account is parked, because the account is moved away there.
  ipc::RestoreFinished view;
  const auto summary = api::account_summary(account);
  view.user_id = account.user_id;
  view.key_protection = summary.key_protection;
  view.auto_lock_minutes = minutes;
  view.devices_removed = restored->previous_devices;
  // Without a backup the fields below keep their defaults.
  if (restored->backup) {
    const auto& billing = restored->backup->billing;
    view.backup_restored = true;
    view.unsent_messages = restored->backup->unsent_messages;
    // One restored kind of billing is enough to report billing as restored.
    view.billing_restored =
        billing.personal || billing.organisation || billing.family || billing.sponsorship;
    view.organization_admin = billing.org_admin;
  }
  // On failure the account passed by value is already destroyed when the condition has been
  // evaluated, so its store is closed before the files are erased.
  if (!park_account(o, std::move(account))) {
    co_await discard_restored(o.account_dir, existed);
    co_return ui_failure<ipc::RestoreFinished>(ErrorKind::Internal);
  }
  auto started = co_await start_app_session(o, slot);
  if (!started) {
    // The session start closed the account it could not open; one still parked closes here.
    if (auto parked = take_onboarding(o)) {
      api::Account closing = std::move(*parked);
    }
    co_await discard_restored(o.account_dir, existed);
    co_return FinishResult(std::unexpect, std::move(started.error()));
  }
  // Comes after the session start because the in-progress mark must outlast every step that can
  // still undo the restore. The directory is copied into the job.
  auto finish = [dir = o.account_dir]() { return api::finish_installation(dir); };
  if (auto finished = co_await on_pool(std::move(finish)); !finished) {
    co_return ui_failure<ipc::RestoreFinished>(finished.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kRestoreTarget, "restore_finished",
                {"key_protection", view.key_protection}, {"backup", view.backup_restored});
  co_return view;
}

// The backup file picked in the system's file dialog, none when the dialog was cancelled.
rt::awaitable<std::expected<std::optional<std::string>, ipc::UiError>> choose_backup_body(
    const Mail& mail) {
  using Chosen = std::expected<std::optional<std::string>, ErrorKind>;
  // Just the dialogs handle is copied into the job, so the job does not depend on `mail`.
  auto job = [dialogs = mail.dialogs]() -> Chosen {
    // A missing dialog service is an error, unlike a cancelled dialog, which succeeds with no
    // file.
    if (dialogs == nullptr) return std::unexpected(ErrorKind::Internal);
    auto chosen = dialogs->open_files({host::FileFilter{"Backup", {"vtbackup"}}});
    if (!chosen || chosen->empty()) return std::optional<std::string>{};
    // If several files come back, the first one is used.
    return std::optional<std::string>(std::move(chosen->front()));
  };
  auto chosen = co_await on_pool(std::move(job));
  if (!chosen) co_return ui_failure<std::optional<std::string>>(chosen.error());
  co_return std::move(*chosen);
}

}  // namespace

std::shared_ptr<Restoring> restoring_state_new() { return std::make_shared<Restoring>(); }

// Beginning and cancelling answer directly; choosing a file and finishing wait and are
// asynchronous. Choosing returns just a path, which the caller passes back as "backup" when
// finishing; that argument may be left out, the other ones of the finish command may not.
void add_restore_commands(CommandRegistry& registry) {
  registry.add("onboarding_restore_begin",
               glue_command(state<Restoring>("state"), arg<std::string>("user"),
                            arg<crypto::SecretBytes>("phrase"),
                            [](Restoring& r, std::string user, crypto::SecretBytes phrase) {
                              // The phrase can go by reference because the body runs to its end
                              // before the lambda returns and destroys it.
                              return restore_begin_body(r, std::move(user), phrase);
                            }));
  registry.add(
      "onboarding_restore_cancel",
      glue_command(state<Restoring>("state"), [](Restoring& r) { return restore_cancel_body(r); }));
  registry.add("onboarding_restore_choose_backup", async_command(state<Mail>("s"), [](Mail& mail) {
                 return choose_backup_body(mail);
               }));
  registry.add("onboarding_restore_finish",
               async_command(
                   state<Onboarding>("o"), state<Restoring>("r"), state<Slot>("s"),
                   opt_arg<std::string>("backup"), arg<proto::LockMethod>("method"),
                   arg<crypto::SecretBytes>("secret"), arg<std::uint16_t>("autoLockMinutes"),
                   [](Onboarding& o, Restoring& r, const Slot& s, std::optional<std::string> backup,
                      proto::LockMethod method, crypto::SecretBytes secret, std::uint16_t minutes) {
                     return on_session_slot(
                         s,
                         [&o, &r](api::SessionSlot& slot, std::optional<std::string> backup,
                                  proto::LockMethod method, crypto::SecretBytes secret,
                                  std::uint16_t minutes) {
                           return restore_finish_body(o, r, slot, std::move(backup), method,
                                                      std::move(secret), minutes);
                         },
                         std::move(backup), method, std::move(secret), minutes);
                   }));
}

}  // namespace vantrel::shell
