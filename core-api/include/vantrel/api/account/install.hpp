#pragma once
// Installing an account on this device: a new account from a fresh root secret, and the steps
// that a restored account and a joined device share with it (install_restore.hpp).
//
// An installation in progress is marked by the file "installing" in the account directory,
// created and flushed before anything else and removed after the last step. A failed
// installation removes what it wrote (the directory, or its contents when it existed empty
// before; a chip key it created is deleted); a crash leaves the marker, and the next onboarding
// erases such a directory and starts afresh. Without the marker, a directory holding master.key
// is an installed account: already_initialized.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/keys/recovery_phrase.hpp"
#include "vantrel/mail/enroll/join_state.hpp"
#include "vantrel/proto/device/device.hpp"

namespace vantrel::api {

inline constexpr std::string_view kInstallingMarker = "installing";
inline constexpr std::string_view kChipKeyPrefix = "acct-";

// The platform this program runs on (Linux here, Windows there): the signed device list shows it
// to contacts. One answer for new accounts and joining devices.
using mail::running_platform;

// "acct-" and 16 lower-case hex digits of 8 random bytes; crypto_failed without randomness.
KindResult<std::string> draw_chip_key_name();

struct PendingAccount {
  std::filesystem::path directory;
  std::string handle;
  std::string server;                             // every trailing "/" removed
  crypto::SecretBytes recovery_phrase;            // wiped once confirmed
  std::optional<crypto::SecretBytes> passphrase;  // none: the secure chip protects the key
  proto::Platform platform = proto::Platform::Linux;
  proto::DeviceKind kind = proto::DeviceKind::Desktop;
  crypto::RootSecret root_secret;
  std::array<std::uint64_t, 3> positions{};  // distinct, 1 to 24, ascending
  bool confirmed = false;
};

// A pending account with a fresh root secret and its 24-word phrase. invalid_handle or
// handle_unavailable for a handle that may not be registered; already_initialized for a
// directory that holds an installed account (one marked as being installed is erased first).
KindResult<PendingAccount> create_account(const std::filesystem::path& dir, std::string_view handle,
                                          std::string_view server);
// The three typed words against the stored positions (trimmed, lower-cased, constant time);
// phrase_mismatch otherwise. Already confirmed: success.
KindResult<void> confirm_recovery_words(PendingAccount& pending,
                                        std::span<const std::string_view> words);
KindResult<void> confirm_recovery_words(PendingAccount& pending,
                                        std::span<const std::string> words);
bool recovery_words_confirmed(const PendingAccount& pending) noexcept;
const std::array<std::uint64_t, 3>& confirmation_positions(const PendingAccount& pending) noexcept;
std::string_view text_field_view(const PendingAccount& pending) noexcept;
void set_pending_passphrase(PendingAccount& pending, std::optional<std::string_view> passphrase);

// Writes the account onto this device and opens it; the pending account is not consumed.
KindResult<Account> install_new_account(PendingAccount& pending);

// What a new, restored or joined installation writes, after its own checks.
struct InstallInputs {
  std::filesystem::path directory;
  std::string handle;
  std::string server;
  const crypto::IdentityKey* identity = nullptr;  // the account's root identity
  const crypto::DeviceKeySet* device_keys = nullptr;
  proto::Platform platform = proto::Platform::Linux;
  proto::DeviceKind kind = proto::DeviceKind::Desktop;
  std::optional<proto::ByteView> passphrase;
  std::uint64_t now = 0;  // Unix seconds
  // The signed list to keep (a join); none: a one-entry list of this device is signed at
  // `list_version`.
  std::optional<proto::DeviceList> device_list;
  std::uint64_t list_version = 1;
  // Steps between opening the store and writing the identity row (a restore's backup import);
  // its failure ends the installation.
  std::function<KindResult<void>(store::Store&)> fill_store;
  // Steps between the identity row and building the account (a new account's recovery check).
  std::function<KindResult<void>(store::Store&)> after_identity;
  // The in-progress marker stays for the caller to remove (`finish_installation`): until then
  // the directory is no account, and the next installation erases it.
  bool keep_marker = false;
};
// The shared steps: marker, directory, chip key name, protection, wrap, device list, master.key,
// store, fill_store, identity row, after_identity, build_account, marker removed. On failure,
// everything written is removed.
KindResult<Account> install_account(const InstallInputs& in);

// Whether `dir` may take a new installation: an absent or empty directory, or one left by an
// interrupted installation (erased here). storage_failed when it cannot be listed;
// already_initialized for master.key or any other entry.
KindResult<void> prepare_install_directory(const std::filesystem::path& dir);

// Removes the in-progress marker of an installation made with `keep_marker`: from here the
// directory holds an account. storage_failed when the marker cannot be removed.
KindResult<void> finish_installation(const std::filesystem::path& dir);

// Whether an installation of `dir` is still in progress, or was cut off (its marker is there).
bool installation_in_progress(const std::filesystem::path& dir);

// Whether `dir` holds an account: master.key, and no installation in progress.
bool account_installed(const std::filesystem::path& dir);

// A test hook: called with the name of each step as the installation reaches it
// ("directory_created", "master_key_written", "store_opened", "identity_written", "finished").
using InstallStepHook = std::function<void(std::string_view step)>;
void set_install_step_hook(InstallStepHook hook);

}  // namespace vantrel::api
