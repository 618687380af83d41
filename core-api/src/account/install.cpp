/*
 * Creates an account in memory, has three words of its recovery phrase confirmed and then lays it
 * down on disk. create_account, confirm_recovery_words and install_new_account run in that order
 * and share one PendingAccount. install_account does the writing for new, restored and joined
 * accounts alike; their differences come in through InstallInputs. A marker file is the first file
 * written and the last removed, so a directory that still holds it counts as unfinished and the
 * next attempt erases it.
 */
#include "vantrel/api/account/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/api/account/unlock_guard.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/proto/base/clock.hpp"

namespace vantrel::api {

using proto::ErrorKind;

namespace {

std::mutex g_hook_mutex;
InstallStepHook& step_hook() {
  static InstallStepHook hook;
  return hook;
}

// The hook is copied under the lock and called after its release, so a hook may itself call
// set_install_step_hook without deadlocking.
void reached(std::string_view step) {
  InstallStepHook hook;
  {
    std::lock_guard lock(g_hook_mutex);
    hook = step_hook();
  }
  if (hook) hook(step);
}

std::string strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Makes names created or unlinked in dir durable, which syncing a file alone does not promise.
// Failures are ignored.
void flush_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

bool create_marker(const std::filesystem::path& dir) {
  const int fd =
      ::open((dir / kInstallingMarker).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  flush_dir(dir);
  return ok;
}

// What a failing installation takes back: the chip key it made, the files it wrote.
class InstallRollback {
 public:
  InstallRollback(std::filesystem::path dir, bool existed)
      : dir_(std::move(dir)), existed_(existed) {}
  // Runs when install_account returns early. The store is closed before the files under it are
  // removed; after release() nothing happens here.
  ~InstallRollback() {
    if (done_) return;
    if (store_) (void)store::close_store(*store_);
    if (chip_ && !chip_key_.empty()) (void)platform::delete_master_chip_key(*chip_, chip_key_);
    std::error_code ec;
    // A directory that was there before is emptied but kept. prepare_install_directory let it
    // through only empty or just erased, so the entries found here come from this installation.
    if (existed_) {
      for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
        std::filesystem::remove_all(entry.path(), ec);
      }
      flush_dir(dir_);
    } else {
      std::filesystem::remove_all(dir_, ec);
    }
  }
  InstallRollback(const InstallRollback&) = delete;
  InstallRollback& operator=(const InstallRollback&) = delete;

  void chip_key(platform::SecureChip* chip, std::string name) {
    chip_ = chip;
    chip_key_ = std::move(name);
  }
  void store(store::Store* s) { store_ = s; }
  void release() { done_ = true; }

 private:
  std::filesystem::path dir_;
  bool existed_;
  bool done_ = false;
  platform::SecureChip* chip_ = nullptr;
  std::string chip_key_;
  store::Store* store_ = nullptr;
};

}  // namespace

// Eight random bytes become sixteen hex digits behind kChipKeyPrefix; the byte 0x3C, for example,
// adds 3 and then c.
KindResult<std::string> draw_chip_key_name() {
  std::array<std::uint8_t, 8> bytes{};
  if (!crypto::random_fill(bytes)) return std::unexpected(ErrorKind::CryptoFailed);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kChipKeyPrefix);
  for (auto b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0x0F]);
  }
  return name;
}

void set_install_step_hook(InstallStepHook hook) {
  std::lock_guard lock(g_hook_mutex);
  step_hook() = std::move(hook);
}

// Accepts a missing directory, an empty one, or one whose unfinished installation it has just
// erased. A master key or any other entry gives AlreadyInitialized. So this check can delete
// files, but only where the marker stands.
KindResult<void> prepare_install_directory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (ec) return std::unexpected(ErrorKind::StorageFailed);
    return {};
  }
  // Tested before the master key, because an installation broken off halfway may have written its
  // key already and would pass for a finished account.
  if (std::filesystem::exists(dir / kInstallingMarker, ec)) {
    // An installation that never finished: nothing of it is an account yet.
    if (auto erased = erase_account_data(dir); !erased) return erased;
    return {};
  }
  if (master_key_present(dir)) return std::unexpected(ErrorKind::AlreadyInitialized);
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ErrorKind::StorageFailed);
  if (it != std::filesystem::directory_iterator()) {
    return std::unexpected(ErrorKind::AlreadyInitialized);
  }
  return {};
}

// Unlinking the marker turns the directory into an account. A missing marker is an error too, so a
// second call fails.
KindResult<void> finish_installation(const std::filesystem::path& dir) {
  if (::unlink((dir / kInstallingMarker).c_str()) != 0) {
    return std::unexpected(ErrorKind::StorageFailed);
  }
  flush_dir(dir);
  return {};
}

bool installation_in_progress(const std::filesystem::path& dir) {
  std::error_code ec;
  return std::filesystem::exists(dir / kInstallingMarker, ec);
}

// The key file is written before the store is filled, so its presence alone does not prove a
// complete account.
bool account_installed(const std::filesystem::path& dir) {
  return master_key_present(dir) && !installation_in_progress(dir);
}

// Works in memory, apart from erasing an unfinished installation. The phrase is derived from the
// root secret, so the two always belong together. install_account checks the directory again,
// since it may have changed by then.
KindResult<PendingAccount> create_account(const std::filesystem::path& dir, std::string_view handle,
                                          std::string_view server) {
  auto checked = proto::check_handle_registration(handle);
  if (!checked) {
    return std::unexpected(checked.error() == proto::IdError::HandleReserved
                               ? ErrorKind::HandleUnavailable
                               : ErrorKind::InvalidHandle);
  }
  std::error_code ec;
  if (std::filesystem::exists(dir / kInstallingMarker, ec)) {
    if (auto erased = erase_account_data(dir); !erased) return std::unexpected(erased.error());
  } else if (master_key_present(dir)) {
    return std::unexpected(ErrorKind::AlreadyInitialized);
  }
  auto root = crypto::generate_root_secret();
  if (!root) return std::unexpected(ErrorKind::CryptoFailed);
  auto phrase = crypto::recovery_phrase_from_entropy(*root);
  if (!phrase) return std::unexpected(ErrorKind::CryptoFailed);
  PendingAccount pending;
  pending.directory = dir;
  pending.handle = std::move(*checked);
  pending.server = strip_trailing_slashes(server);
  const auto text = phrase->text();
  pending.recovery_phrase.assign(text.begin(), text.end());
  pending.platform = running_platform();
  pending.kind = proto::DeviceKind::Desktop;
  pending.root_secret = std::move(*root);
  // Three distinct positions out of 24, drawn without bias and sorted.
  std::array<std::uint64_t, 3> picked{};
  std::size_t n = 0;
  while (n < 3) {
    std::array<std::uint8_t, 1> b{};
    if (!crypto::random_fill(b)) return std::unexpected(ErrorKind::CryptoFailed);
    // Without this the remainders 0 to 15 would come up more often, as 256 is not a multiple of
    // 24. Below 240 each position has exactly ten bytes: 1 and 25 both give position 2.
    if (b[0] >= 240) continue;  // 240 = 10 × 24
    const std::uint64_t p = b[0] % 24 + 1;
    // Searches the n filled slots only, as the others still hold zero; a repeated position is
    // drawn again.
    if (std::find(picked.begin(), picked.begin() + n, p) != picked.begin() + n) continue;
    picked[n++] = p;
  }
  std::sort(picked.begin(), picked.end());
  pending.positions = picked;
  return pending;
}

KindResult<void> confirm_recovery_words(PendingAccount& pending,
                                        std::span<const std::string> words) {
  std::vector<std::string_view> views(words.begin(), words.end());
  return confirm_recovery_words(pending, views);
}

// Success wipes the phrase and opens the way for install_new_account. Once confirmed, further
// calls succeed without looking at the words. A mismatch leaves pending unchanged, so the user can
// try again.
KindResult<void> confirm_recovery_words(PendingAccount& pending,
                                        std::span<const std::string_view> words) {
  if (pending.confirmed) return {};
  if (words.size() != 3) return std::unexpected(ErrorKind::PhraseMismatch);
  const std::string_view phrase(reinterpret_cast<const char*>(pending.recovery_phrase.data()),
                                pending.recovery_phrase.size());
  std::vector<std::string_view> stored;
  for (std::size_t start = 0; start <= phrase.size();) {
    const auto end = phrase.find(' ', start);
    stored.push_back(phrase.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // All three words are compared even after a miss, so the result does not tell which one was
  // wrong.
  bool all = true;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t p = pending.positions[i];
    // Trimmed and lower-cased into wiping memory: the typed word is a part of the phrase.
    std::string_view word = words[i];
    const auto first = word.find_first_not_of(" \t\r\n\f\v");
    const auto last = word.find_last_not_of(" \t\r\n\f\v");
    word =
        first == std::string_view::npos ? std::string_view() : word.substr(first, last - first + 1);
    crypto::SecretBytes typed(word.begin(), word.end());
    for (auto& c : typed) {
      if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
    }
    // Positions count from 1. Outside the phrase, want is empty and would equal an empty typed
    // word, so present has to hold as well.
    const bool present = p >= 1 && p <= stored.size();
    const std::string_view want = present ? stored[p - 1] : std::string_view();
    const bool eq = crypto::constant_time_eq(
        proto::ByteView(reinterpret_cast<const std::uint8_t*>(want.data()), want.size()), typed);
    all = all && present && eq;
  }
  if (!all) return std::unexpected(ErrorKind::PhraseMismatch);
  // Overwritten while the size still covers the whole phrase, then cleared. text_field_view is
  // empty from here on; the root secret stays for install_new_account.
  crypto::wipe(pending.recovery_phrase.data(), pending.recovery_phrase.size());
  pending.recovery_phrase.clear();
  pending.confirmed = true;
  return {};
}

bool recovery_words_confirmed(const PendingAccount& pending) noexcept { return pending.confirmed; }
const std::array<std::uint64_t, 3>& confirmation_positions(const PendingAccount& pending) noexcept {
  return pending.positions;
}
std::string_view text_field_view(const PendingAccount& pending) noexcept {
  return {reinterpret_cast<const char*>(pending.recovery_phrase.data()),
          pending.recovery_phrase.size()};
}

void set_pending_passphrase(PendingAccount& pending, std::optional<std::string_view> passphrase) {
  pending.passphrase.reset();  // the old text wipes itself
  if (passphrase) pending.passphrase.emplace(passphrase->begin(), passphrase->end());
}

// The order is marker, wrapped key, key file, store, fill_store, identity row, after_identity,
// marker removal. identity and device_keys are borrowed and must outlive the call, as must
// whatever the two callbacks refer to.
KindResult<Account> install_account(const InstallInputs& in) {
  if (in.identity == nullptr || in.device_keys == nullptr) {
    return std::unexpected(ErrorKind::Internal);
  }
  if (auto ready = prepare_install_directory(in.directory); !ready) {
    return std::unexpected(ready.error());
  }
  std::error_code ec;
  // Read before create_directories, after which the answer would be yes even for a directory made
  // here.
  const bool existed = std::filesystem::exists(in.directory, ec);
  std::filesystem::create_directories(in.directory, ec);
  if (ec) return std::unexpected(ErrorKind::StorageFailed);
  // Declared before the rollback, so the rollback closes it before it goes.
  std::optional<store::Store> store;
  InstallRollback rollback(in.directory, existed);
  // Comes before any key material is written: if the process dies later, the next attempt finds
  // the marker and erases the remains.
  if (!create_marker(in.directory)) return std::unexpected(ErrorKind::StorageFailed);
  reached("directory_created");

  auto key_name = draw_chip_key_name();
  if (!key_name) return std::unexpected(key_name.error());
  std::unique_ptr<platform::SecureChip> chip;
  // A passphrase takes the place of the secure chip, which is opened only without one. With
  // neither, the caller learns that a passphrase is required.
  if (!in.passphrase) {
    chip = open_account_chip();
    if (!chip) return std::unexpected(ErrorKind::PassphraseRequired);
  }
  auto wrapped = platform::wrap_master_key(chip.get(), *key_name, in.passphrase);
  if (!wrapped) return std::unexpected(platform_error_kind(wrapped.error()));
  if (chip) rollback.chip_key(chip.get(), *key_name);

  // The device list: the join's, or this device alone.
  const auto public_bytes = crypto::identity_public_key_bytes(*in.identity);
  const auto digest = crypto::user_fp_digest(public_bytes, in.handle);
  OwnDeviceRecord own;
  own.platform = in.platform;
  own.kind = in.kind;
  // A join brings a finished list that is used unchanged, and list_version is then not read.
  // Otherwise a list with this device as its only entry is built and signed with the account's
  // identity.
  if (in.device_list) {
    own.device_list = *in.device_list;
  } else {
    proto::X25519PublicKey dh;
    dh.bytes = crypto::x25519_public_key(in.device_keys->identity_dh_secret.view());
    std::optional<proto::BoundedBytes<proto::kAttestationMaxLen>> attestation;
    // An attestation longer than kAttestationMaxLen is left out of the entry, and the installation
    // goes on without it.
    if (wrapped->attestation && wrapped->attestation->size() <= proto::kAttestationMaxLen) {
      if (auto a = proto::BoundedBytes<proto::kAttestationMaxLen>::copy(*wrapped->attestation)) {
        attestation = std::move(*a);
      }
    }
    auto entry = crypto::device_list_entry(in.device_keys->identity.public_key(), dh, in.kind,
                                           in.platform, in.now, std::move(attestation));
    auto entries = proto::DeviceEntries::from({std::move(entry)});
    if (!entries) return std::unexpected(ErrorKind::Internal);
    auto signed_list = crypto::sign_device_list(*in.identity, digest, in.list_version, in.now,
                                                std::move(*entries));
    if (!signed_list) return std::unexpected(ErrorKind::CryptoFailed);
    own.device_list = std::move(*signed_list);
  }
  auto own_bytes = encode_own_device_record(own);
  if (!own_bytes) return std::unexpected(own_bytes.error());

  platform::LegacyKeyFile key_file{*key_name, wrapped->wrap};
  auto file_bytes = platform::encode_legacy_key_file(key_file);
  if (!file_bytes) return std::unexpected(ErrorKind::Internal);
  if (auto w = platform::write_master_key_file(in.directory, *file_bytes); !w) {
    return std::unexpected(ErrorKind::StorageFailed);
  }
  reached("master_key_written");

  auto opened = store::open_store(in.directory, wrapped->master_key.view());
  if (!opened) return std::unexpected(net::store_error_kind(opened.error()));
  store.emplace(std::move(*opened));
  rollback.store(&*store);
  reached("store_opened");
  // Runs on the fresh store before the identity row is written. A restore imports its backup here
  // and removes the old device's row, clearing the place for the new one.
  if (in.fill_store) {
    if (auto f = in.fill_store(*store); !f) return std::unexpected(f.error());
  }

  auto secrets = crypto::encode_device_secrets(*in.device_keys);
  if (!secrets) return std::unexpected(ErrorKind::CryptoFailed);
  crypto::AccountIdentityRow row;
  auto handle = proto::BoundedString<proto::kUserAddressMaxLen>::copy(in.handle);
  const auto address = crypto::user_fingerprint(public_bytes, in.handle);
  auto user_id =
      proto::BoundedString<proto::kUserAddressMaxLen>::copy(proto::fmt_user_address(address));
  auto url = proto::BoundedString<crypto::kDirectoryUrlMaxLen>::copy(in.server);
  if (!handle || !user_id || !url) return std::unexpected(ErrorKind::Internal);
  row.handle = std::move(*handle);
  row.user_id = std::move(*user_id);
  row.directory_url = std::move(*url);
  row.identity_seeds = in.identity->seeds();
  row.device_secrets = std::move(*secrets);
  row.own_device = std::move(*own_bytes);
  row.device_id = crypto::device_id(*in.device_keys);
  row.created_at = in.now;
  row.registered = false;
  if (auto w = write_own_device_row(*store, row, IdentityWrite::New); !w) {
    return std::unexpected(w.error());
  }
  reached("identity_written");
  // An error here still undoes the installation, so a callback for something optional has to
  // swallow its own failure.
  if (in.after_identity) {
    if (auto a = in.after_identity(*store); !a) return std::unexpected(a.error());
  }

  // The store is moved into build_account next, and the rollback must not close the moved-from
  // object.
  rollback.store(nullptr);
  auto account =
      build_account(in.directory, std::move(*store), std::move(row), wrapped->passphrase);
  if (!account) return account;
  // A caller that sets keep_marker must call finish_installation itself. Until then
  // account_installed stays false and another prepare_install_directory would erase the account.
  if (!in.keep_marker) {
    if (auto finished = finish_installation(in.directory); !finished) {
      // A marker that stays would let the next onboarding erase this account.
      return std::unexpected(finished.error());
    }
  }
  // Comes after the last step that can return an error; any earlier, a failed unlink would leave
  // the files in place.
  rollback.release();
  reached("finished");
  return account;
}

// The identity follows from the root secret, while the device keys are drawn afresh. pending is
// only read, so it can serve another attempt after a failure.
KindResult<Account> install_new_account(PendingAccount& pending) {
  if (!pending.confirmed) return std::unexpected(ErrorKind::PhraseMismatch);
  auto identity = crypto::root_identity_key(pending.root_secret);
  if (!identity) return std::unexpected(ErrorKind::CryptoFailed);
  const std::uint64_t now = proto::system_clock_new()->now_unix_secs();
  auto keys = crypto::generate_device_key_set(now);
  if (!keys) return std::unexpected(ErrorKind::CryptoFailed);
  InstallInputs in;
  in.directory = pending.directory;
  in.handle = pending.handle;
  in.server = pending.server;
  in.identity = &*identity;
  in.device_keys = &*keys;
  in.platform = pending.platform;
  in.kind = pending.kind;
  if (pending.passphrase && !pending.passphrase->empty()) {
    in.passphrase = proto::ByteView(pending.passphrase->data(), pending.passphrase->size());
  }
  in.now = now;
  in.list_version = 1;
  const crypto::Key32& root = pending.root_secret;
  // Capturing root by reference holds because install_account calls this before it returns, while
  // pending is still alive.
  in.after_identity = [&root, now](store::Store& store) {
    return recovery_check_write(store, root, now);
  };
  return install_account(in);
}

}  // namespace vantrel::api
