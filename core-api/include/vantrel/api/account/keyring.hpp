#pragma once
// The unlock keyring of an account: master.key in its unlock-file form, kept in step as slots are
// added, removed and re-sealed, and under the organisation's lock mode.
//
// Every function here blocks (Argon2id derivations, TPM and authenticator calls): run them on the
// blocking pool. None takes a lock of its own: the caller holds the account's command lock, which
// serialises every change of one account's keyring.
//
// A hardware-protected keyring keeps its master key under exactly one chip key of its own: a
// change that removes slots moves it to a fresh "acct-" chip key, and the previous one is
// destroyed only after the new master.key is written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/platform/unlock_file.hpp"
#include "vantrel/platform/unlock_slots.hpp"
#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::api {

// The organisation's unlock rule: 0 any, 1 password only, 2 platform or security key, 3 security
// key only.
using LockMode = proto::AppLockType;

// The keyring, made from a legacy master.key on first need (the secret is then required:
// passphrase_required without it). A keyring without a cached slot-set key is opened with the
// secret, which caches it. A hardware account's master key moves to a new chip key on the way;
// the old one is destroyed after the keyring is written.
KindResult<platform::UnlockFile> ensure_unlock_keyring(Account& account,
                                                       std::optional<proto::ByteView> secret);

// Removes the slots of `remove_ids`, adds `new_slots`, writes master.key; then, when the lock
// mode forbids slots of the result, a second commit without them. internal without a cached
// slot-set key. Answers the file now on disk.
KindResult<platform::UnlockFile> rewrite_unlock_file(
    Account& account, const platform::UnlockFile& file,
    std::span<const platform::SlotId> remove_ids,
    std::span<const platform::NewUnlockSlot> new_slots, LockMode lock_mode);

// The new keyring in memory (nothing written): a hardware keyring's master key under a new chip
// key (deleted again when the re-seal fails). internal without a cached slot-set key.
KindResult<platform::SealedUnlockFile> reseal_unlock_file(
    Account& account, const platform::UnlockFile& file,
    std::span<const platform::SlotId> remove_ids,
    std::span<const platform::NewUnlockSlot> new_slots);

// Writes `new_file` (master.tmp, flush, rename), caches `new_key`, and destroys the old chip key
// when its name changed. storage_failed (the old file kept) when the write fails.
KindResult<void> commit_unlock_file(Account& account, const platform::UnlockFile& old_file,
                                    const platform::UnlockFile& new_file,
                                    const crypto::Key32& new_key);

// The master key under a new chip key "acct-" + 16 lower-case hex digits, checked by unwrapping
// it again; the new key is deleted on any failure after it was made.
struct ChipRewrap {
  platform::MasterKeyWrap wrap;
  std::string name;
};
KindResult<ChipRewrap> rewrap_with_chip(const std::filesystem::path& dir,
                                        const crypto::Key32& master_key);
// Deletes the chip key of that name; a failure is logged (WARN "old_hardware_key_not_destroyed")
// and never returned.
void destroy_chip_key(const std::filesystem::path& dir, std::string_view name);

// The slots the mode forbids, in slot order; none when no allowed slot would remain.
std::vector<platform::SlotId> disallowed_unlock_slots(const platform::UnlockFile& file,
                                                      LockMode lock_mode);
// Whether a slot of that kind is allowed under the mode.
bool slot_allowed(const platform::UnlockSlot& slot, LockMode lock_mode) noexcept;
// True for the modes that demand an authenticator (2 and 3).
bool uses_authenticator(LockMode lock_mode) noexcept;
// Removes the forbidden slots when a slot-set key is cached; true when it removed any.
KindResult<bool> apply_unlock_policy(Account& account, LockMode lock_mode);
// Modes 0 and 1: true. Modes 2 and 3: a keyring with an allowed slot and no forbidden one.
bool unlock_policy_compliant(Account& account, LockMode lock_mode);

// Replaces the keyring's secret slot (a legacy file: nothing to do). policy_restricted under
// modes 2 and 3 while an allowed slot exists; confirmation_required without a cached key.
KindResult<void> change_unlock_secret(Account& account, proto::LockMethod method,
                                      proto::ByteView secret, LockMode lock_mode);

// The secret checked as the Secret unlock method (verify_unlock).
KindResult<void> verify_unlock_secret(proto::ByteView secret, Account& account);

// A test hook: called with the name of each step of a keyring write as it is reached
// ("master_tmp_written" before the rename, "master_key_renamed" after it). Empty: none.
using KeyringStepHook = std::function<void(std::string_view step)>;
void set_keyring_step_hook(KeyringStepHook hook);

}  // namespace vantrel::api
