#include "vantrel/api/account/keyring.hpp"

#include <algorithm>
#include <mutex>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/platform/master_key_file.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/log.hpp"
#include "vantrel/store/files.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;
using KeyringPK = platform::PlatformKeyError::Kind;

constexpr std::string_view kKeyringLogTarget = "vantrel::api::account";

std::mutex g_keyring_hook_mutex;
KeyringStepHook& keyring_hook() {
  static KeyringStepHook hook;
  return hook;
}
void keyring_step(std::string_view step) {
  KeyringStepHook hook;
  {
    std::lock_guard lock(g_keyring_hook_mutex);
    hook = keyring_hook();
  }
  if (hook) hook(step);
}

std::uint64_t keyring_now_secs() { return proto::system_clock_new()->now_unix_secs(); }

bool id_listed(std::span<const platform::SlotId> ids, const platform::SlotId& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// master.key replaced through master.tmp: a leftover temp is removed, the new one written and
// flushed, then renamed over master.key and the folder flushed. The old file stays on failure.
KindResult<void> write_keyring_file(const std::filesystem::path& dir,
                                    const platform::UnlockFile& file) {
  auto bytes = platform::encode_unlock_file(file);
  if (!bytes) return std::unexpected(platform_error_kind(bytes.error()));
  const auto temp = dir / platform::kMasterKeyTempName;
  store::remove_file_quietly(temp);
  if (auto w = store::write_new_file(temp, *bytes); !w) {
    return std::unexpected(ErrorKind::StorageFailed);
  }
  keyring_step("master_tmp_written");
  if (auto c = store::commit_file(temp, dir / platform::kMasterKeyFileName, true); !c) {
    return std::unexpected(ErrorKind::StorageFailed);
  }
  keyring_step("master_key_renamed");
  return {};
}

// The secret slot to add: a fresh salt and id, the method byte, its Argon2id key.
KindResult<platform::NewUnlockSlot> new_secret_slot(bool pin, proto::ByteView secret) {
  auto kind = platform::new_password_slot(pin);
  if (!kind) return std::unexpected(platform_error_kind(kind.error()));
  platform::UnlockSlotKind slot_kind = *kind;
  auto key = platform::unlock_slot_password_key(slot_kind, secret);
  if (!key) return std::unexpected(platform_error_kind(key.error()));
  return platform::NewUnlockSlot{"", std::move(slot_kind), keyring_now_secs(), std::move(*key)};
}

KindResult<platform::UnlockFile> read_keyring_or_legacy(Account& account, bool& legacy,
                                                        platform::LegacyKeyFile* legacy_out) {
  auto file = read_account_key_file(account.directory);
  if (!file) return std::unexpected(file.error());
  if (auto* unlock = std::get_if<platform::UnlockFile>(&*file)) {
    legacy = false;
    return std::move(*unlock);
  }
  legacy = true;
  if (legacy_out != nullptr) *legacy_out = std::get<platform::LegacyKeyFile>(std::move(*file));
  return platform::UnlockFile{};
}

// A legacy master.key turned into a keyring of one secret slot.
KindResult<platform::UnlockFile> keyring_from_legacy(Account& account,
                                                     const platform::LegacyKeyFile& legacy,
                                                     proto::ByteView secret) {
  auto setting = read_unlock_secret_setting(account);
  if (!setting) return std::unexpected(setting.error());
  const bool pin = setting->has_value() && (*setting)->method == proto::LockMethod::Pin;

  platform::UnlockInner inner;
  std::string key_name;
  std::string old_chip_key;
  if (account.passphrase || !legacy.wrap.is_chip()) {
    auto master = platform::unwrap_master_key(legacy.wrap, nullptr, legacy.key_name, secret);
    if (!master) {
      const auto k = master.error().kind;
      if (k == KeyringPK::WrongSecret || k == KeyringPK::SecretRequired) {
        return std::unexpected(ErrorKind::UnlockFailed);
      }
      return std::unexpected(platform_error_kind(master.error()));
    }
    inner = std::move(*master);
  } else {
    if (!setting->has_value()) return std::unexpected(ErrorKind::NotInitialized);
    const std::string_view text(reinterpret_cast<const char*>(secret.data()), secret.size());
    auto check = check_unlock_secret(account, text);
    if (!check) return std::unexpected(check.error());
    if (*check != SecretCheck::Matches) return std::unexpected(ErrorKind::NotInitialized);
    auto chip = open_account_chip();
    if (!chip) return std::unexpected(ErrorKind::HardwareUnavailable);
    auto master = platform::unwrap_master_key(legacy.wrap, chip.get(), legacy.key_name, {});
    if (!master) return std::unexpected(platform_error_kind(master.error()));
    auto rewrapped = rewrap_with_chip(account.directory, *master);
    if (!rewrapped) return std::unexpected(rewrapped.error());
    inner = std::move(rewrapped->wrap);
    key_name = std::move(rewrapped->name);
    old_chip_key = legacy.key_name;
  }
  // The new chip key, when one was made, goes again if the keyring is not written.
  auto drop_new_key = [&] {
    if (!key_name.empty()) destroy_chip_key(account.directory, key_name);
  };

  auto slot = new_secret_slot(pin, secret);
  if (!slot) {
    drop_new_key();
    return std::unexpected(slot.error());
  }
  auto sealed = platform::create_unlock_slots(key_name, inner, std::span(&*slot, 1));
  if (!sealed) {
    drop_new_key();
    return std::unexpected(platform_error_kind(sealed.error()));
  }
  if (auto w = write_keyring_file(account.directory, sealed->file); !w) {
    drop_new_key();
    return std::unexpected(w.error());
  }
  if (!old_chip_key.empty() && old_chip_key != key_name) {
    destroy_chip_key(account.directory, old_chip_key);
  }
  account.slot_set_key = std::move(sealed->seal_key);
  VANTREL_EVENT(rt::log::Level::Info, kKeyringLogTarget, "unlock_keyring_created");
  return std::move(sealed->file);
}

}  // namespace

void set_keyring_step_hook(KeyringStepHook hook) {
  std::lock_guard lock(g_keyring_hook_mutex);
  keyring_hook() = std::move(hook);
}

KindResult<platform::UnlockFile> ensure_unlock_keyring(Account& account,
                                                       std::optional<proto::ByteView> secret) {
  bool legacy = false;
  platform::LegacyKeyFile legacy_file;
  auto file = read_keyring_or_legacy(account, legacy, &legacy_file);
  if (!file) return std::unexpected(file.error());
  if (!legacy) {
    if (account.slot_set_key) return file;
    if (!secret) return std::unexpected(ErrorKind::PassphraseRequired);
    auto key = open_slot_with_method(*file, UnlockMethod::secret(*secret));
    if (!key) return std::unexpected(key.error());
    account.slot_set_key = std::move(*key);
    return file;
  }
  if (!secret) return std::unexpected(ErrorKind::PassphraseRequired);
  return keyring_from_legacy(account, legacy_file, *secret);
}

KindResult<ChipRewrap> rewrap_with_chip(const std::filesystem::path&,
                                        const crypto::Key32& master_key) {
  auto chip = open_account_chip();
  if (!chip) return std::unexpected(ErrorKind::HardwareUnavailable);
  std::array<std::uint8_t, 8> random{};
  if (!crypto::random_fill(random)) return std::unexpected(ErrorKind::CryptoFailed);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string name = "acct-";
  for (auto b : random) {
    name.push_back(kDigits[b >> 4]);
    name.push_back(kDigits[b & 0x0F]);
  }
  auto key = chip->create_key(name);
  if (!key) return std::unexpected(platform_error_kind(key.error()));
  auto fail = [&](const platform::PlatformKeyError& e) -> KindResult<ChipRewrap> {
    (void)platform::delete_chip_key(std::move(*key));
    return std::unexpected(platform_error_kind(e));
  };
  const auto& pub = (*key)->public_key();
  auto wrap = platform::wrap_master_key_chip(proto::ByteView(pub.data(), pub.size()), master_key);
  if (!wrap) return fail(wrap.error());
  auto back = platform::unwrap_with_default_kdf(*wrap, platform::UnwrapSource::chip(**key));
  if (!back) return fail(back.error());
  if (!crypto::constant_time_eq(std::span(back->data(), back->size()),
                                std::span(master_key.data(), master_key.size()))) {
    return fail(platform::PlatformKeyError::of(KeyringPK::WrongSecret));
  }
  return ChipRewrap{std::move(*wrap), std::move(name)};
}

void destroy_chip_key(const std::filesystem::path&, std::string_view name) {
  auto chip = open_account_chip();
  if (!chip) return;
  if (auto r = platform::delete_master_chip_key(*chip, name); !r) {
    const auto message = platform::platform_key_error_message(r.error());
    VANTREL_EVENT(rt::log::Level::Warn, kKeyringLogTarget, "old_hardware_key_not_destroyed",
                  {"error", message});
  }
}

KindResult<platform::SealedUnlockFile> reseal_unlock_file(
    Account& account, const platform::UnlockFile& file,
    std::span<const platform::SlotId> remove_ids,
    std::span<const platform::NewUnlockSlot> new_slots) {
  if (!account.slot_set_key) return std::unexpected(ErrorKind::Internal);
  const platform::KeepSlot keep = [remove_ids](const platform::UnlockSlot& slot) {
    return !id_listed(remove_ids, slot.id);
  };
  if (!platform::unlock_inner_is_wrapped(file)) {
    auto sealed = platform::rewrite_unlock_slots(file, *account.slot_set_key, keep, new_slots);
    if (!sealed) return std::unexpected(platform_error_kind(sealed.error()));
    return std::move(*sealed);
  }
  auto master = open_master_key(account.directory, file, *account.slot_set_key);
  if (!master) return std::unexpected(master.error());
  auto rewrapped = rewrap_with_chip(account.directory, *master);
  if (!rewrapped) return std::unexpected(rewrapped.error());
  auto sealed =
      platform::reseal_unlock_slots(file, *account.slot_set_key, rewrapped->name,
                                    platform::UnlockInner(rewrapped->wrap), keep, new_slots);
  if (!sealed) {
    destroy_chip_key(account.directory, rewrapped->name);
    return std::unexpected(platform_error_kind(sealed.error()));
  }
  return std::move(*sealed);
}

KindResult<void> commit_unlock_file(Account& account, const platform::UnlockFile& old_file,
                                    const platform::UnlockFile& new_file,
                                    const crypto::Key32& new_key) {
  const bool renamed = !old_file.key_name.empty() && old_file.key_name != new_file.key_name;
  if (auto w = write_keyring_file(account.directory, new_file); !w) {
    // The chip key made for the file that was not written goes again: the old file and its
    // chip key stay as they were.
    if (!new_file.key_name.empty() && new_file.key_name != old_file.key_name) {
      destroy_chip_key(account.directory, new_file.key_name);
    }
    return std::unexpected(w.error());
  }
  account.slot_set_key = new_key;
  if (renamed) destroy_chip_key(account.directory, old_file.key_name);
  return {};
}

KindResult<platform::UnlockFile> rewrite_unlock_file(
    Account& account, const platform::UnlockFile& file,
    std::span<const platform::SlotId> remove_ids,
    std::span<const platform::NewUnlockSlot> new_slots, LockMode lock_mode) {
  if (!account.slot_set_key) return std::unexpected(ErrorKind::Internal);
  KindResult<platform::SealedUnlockFile> sealed = std::unexpected(ErrorKind::Internal);
  if (!remove_ids.empty()) {
    sealed = reseal_unlock_file(account, file, remove_ids, new_slots);
  } else {
    auto rewritten = platform::rewrite_unlock_slots(
        file, *account.slot_set_key, [](const platform::UnlockSlot&) { return true; }, new_slots);
    if (!rewritten) return std::unexpected(platform_error_kind(rewritten.error()));
    sealed = std::move(*rewritten);
  }
  if (!sealed) return std::unexpected(sealed.error());
  if (auto c = commit_unlock_file(account, file, sealed->file, sealed->seal_key); !c) {
    return std::unexpected(c.error());
  }
  const auto forbidden = disallowed_unlock_slots(sealed->file, lock_mode);
  if (forbidden.empty()) return std::move(sealed->file);
  auto second = reseal_unlock_file(account, sealed->file, forbidden, {});
  if (!second) return std::unexpected(second.error());
  if (auto c = commit_unlock_file(account, sealed->file, second->file, second->seal_key); !c) {
    return std::unexpected(c.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kKeyringLogTarget, "unlock_slots_removed_by_policy");
  return std::move(second->file);
}

bool uses_authenticator(LockMode lock_mode) noexcept {
  return static_cast<std::uint8_t>(lock_mode) > 1;
}

bool slot_allowed(const platform::UnlockSlot& slot, LockMode lock_mode) noexcept {
  switch (lock_mode) {
    case LockMode::Any:
    case LockMode::PasswordOnly:
      return true;
    case LockMode::PlatformOrSecurityKey:
      return slot.kind.index() != 0;
    case LockMode::SecurityKeyOnly:
      return slot.kind.index() == 2;
  }
  return true;
}

std::vector<platform::SlotId> disallowed_unlock_slots(const platform::UnlockFile& file,
                                                      LockMode lock_mode) {
  std::vector<platform::SlotId> out;
  if (!uses_authenticator(lock_mode)) return out;
  const bool any_allowed = std::any_of(file.slots.begin(), file.slots.end(),
                                       [&](const auto& s) { return slot_allowed(s, lock_mode); });
  if (!any_allowed) return out;
  for (const auto& slot : file.slots) {
    if (!slot_allowed(slot, lock_mode)) out.push_back(slot.id);
  }
  return out;
}

KindResult<bool> apply_unlock_policy(Account& account, LockMode lock_mode) {
  bool legacy = false;
  auto file = read_keyring_or_legacy(account, legacy, nullptr);
  if (!file) return std::unexpected(file.error());
  if (legacy) return false;
  const auto forbidden = disallowed_unlock_slots(*file, lock_mode);
  if (forbidden.empty() || !account.slot_set_key) return false;
  auto sealed = reseal_unlock_file(account, *file, forbidden, {});
  if (!sealed) return std::unexpected(sealed.error());
  if (auto c = commit_unlock_file(account, *file, sealed->file, sealed->seal_key); !c) {
    return std::unexpected(c.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kKeyringLogTarget, "unlock_slots_removed_by_policy");
  return true;
}

bool unlock_policy_compliant(Account& account, LockMode lock_mode) {
  if (!uses_authenticator(lock_mode)) return true;
  bool legacy = false;
  auto file = read_keyring_or_legacy(account, legacy, nullptr);
  if (!file || legacy || file->slots.empty()) return false;
  return std::all_of(file->slots.begin(), file->slots.end(),
                     [&](const auto& s) { return slot_allowed(s, lock_mode); });
}

KindResult<void> change_unlock_secret(Account& account, proto::LockMethod method,
                                      proto::ByteView secret, LockMode lock_mode) {
  bool legacy = false;
  auto file = read_keyring_or_legacy(account, legacy, nullptr);
  if (!file) return std::unexpected(file.error());
  if (legacy) return {};
  if (uses_authenticator(lock_mode) &&
      std::any_of(file->slots.begin(), file->slots.end(),
                  [&](const auto& s) { return slot_allowed(s, lock_mode); })) {
    return std::unexpected(ErrorKind::PolicyRestricted);
  }
  if (!account.slot_set_key) return std::unexpected(ErrorKind::ConfirmationRequired);
  auto slot = new_secret_slot(method == proto::LockMethod::Pin, secret);
  if (!slot) return std::unexpected(slot.error());
  std::vector<platform::SlotId> remove;
  if (const auto* old = platform::first_password_slot(*file)) remove.push_back(old->id);
  auto written = rewrite_unlock_file(account, *file, remove, std::span(&*slot, 1), lock_mode);
  if (!written) return std::unexpected(written.error());
  return {};
}

KindResult<void> verify_unlock_secret(proto::ByteView secret, Account& account) {
  return verify_unlock(account, UnlockMethod::secret(secret));
}

}  // namespace vantrel::api
