#include "vantrel/api/account/authenticators.hpp"
#include "vantrel/api/account/unlock_summary.hpp"

#include <utility>

#include <algorithm>

#include "vantrel/api/account/unlock.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/mail/enroll/name_checks.hpp"
#include "vantrel/proto/base/clock.hpp"
#include "vantrel/runtime/log.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;
using AuthPK = platform::PlatformKeyError::Kind;

constexpr std::string_view kAuthenticatorsLogTarget = "vantrel::api::account";

std::uint64_t enrol_now_secs() { return proto::system_clock_new()->now_unix_secs(); }

ErrorKind hello_enrol_error(const platform::PlatformKeyError& e) {
  switch (e.kind) {
    case AuthPK::Unavailable:
    case AuthPK::NotHardwareBacked:
    case AuthPK::NotFound:
      return ErrorKind::AuthenticatorUnavailable;
    case AuthPK::HelloDeclined:
    case AuthPK::Cancelled:
      return ErrorKind::VerificationCancelled;
    default:
      return platform_error_kind(e, PlatformPath::PlatformAuthenticator);
  }
}

}  // namespace

KindResult<void> enrol_platform_unlock(Account& account, platform::PlatformAuthenticator& hello,
                                       std::optional<proto::ByteView> secret, LockMode lock_mode) {
  if (lock_mode == LockMode::SecurityKeyOnly) return std::unexpected(ErrorKind::PolicyRestricted);
  auto file = ensure_unlock_keyring(account, secret);
  if (!file) return std::unexpected(file.error());
  if (platform::first_platform_slot(*file) != nullptr) {
    return std::unexpected(ErrorKind::AlreadyEnrolled);
  }
  auto enrolled = platform::enroll_platform_slot(hello);
  if (!enrolled) return std::unexpected(hello_enrol_error(enrolled.error()));
  const platform::UnlockSlotKind kind = enrolled->kind;
  const platform::NewUnlockSlot slot{"", kind, enrol_now_secs(), std::move(enrolled->secret)};
  auto written = rewrite_unlock_file(account, *file, {}, std::span(&slot, 1), lock_mode);
  if (!written) {
    (void)platform::remove_platform_slot_key(hello, kind);
    return std::unexpected(written.error());
  }
  VANTREL_EVENT(rt::log::Level::Info, kAuthenticatorsLogTarget, "platform_unlock_enrolled");
  return {};
}

KindResult<void> enrol_security_key(Account& account,
                                    platform::SecurityKeyAuthenticator& authenticator,
                                    std::string_view name, std::optional<proto::ByteView> secret,
                                    LockMode lock_mode) {
  auto cleaned = mail::clean_name(name);
  // The keyring holds a slot name of at most 64 bytes: a longer name (40 characters of
  // several bytes each) is refused as a bad name here rather than failing the write later.
  if (!cleaned || cleaned->size() > platform::kMaxSlotNameBytes) {
    return std::unexpected(ErrorKind::InvalidName);
  }
  auto file = ensure_unlock_keyring(account, secret);
  if (!file) return std::unexpected(file.error());
  const auto exclude = platform::security_key_credentials(*file);
  if (exclude.size() >= kMaxSecurityKeySlots) return std::unexpected(ErrorKind::InvalidSetting);
  const auto& user = account_user_id(account);
  const auto handle = crypto::blake3_hash(
      proto::ByteView(reinterpret_cast<const std::uint8_t*>(user.data()), user.size()));
  const auto salt = platform::security_key_prf_salt(file->prf_seed);
  auto enrolled = platform::enroll_security_key_slot(
      authenticator, std::span<const std::uint8_t, 32>(handle), user, salt, exclude);
  if (!enrolled) return std::unexpected(platform_error_kind(enrolled.error()));
  const platform::NewUnlockSlot slot{std::move(*cleaned), enrolled->kind, enrol_now_secs(),
                                     std::move(enrolled->secret)};
  auto written = rewrite_unlock_file(account, *file, {}, std::span(&slot, 1), lock_mode);
  if (!written) return std::unexpected(written.error());
  VANTREL_EVENT(rt::log::Level::Info, kAuthenticatorsLogTarget, "security_key_enrolled");
  return {};
}

KindResult<void> remove_authenticator(Account& account, std::string_view id_text,
                                      platform::PlatformAuthenticator* hello, LockMode lock_mode) {
  auto id = mail::parse_hex_u64(id_text);
  if (!id) return std::unexpected(ErrorKind::NotFound);
  auto read = read_account_key_file(account.directory);
  if (!read) return std::unexpected(read.error());
  const auto* file = std::get_if<platform::UnlockFile>(&*read);
  if (file == nullptr) return std::unexpected(ErrorKind::NotFound);
  const auto* slot = platform::find_slot_by_id(*file, *id);
  if (slot == nullptr || slot->kind.index() == 0) return std::unexpected(ErrorKind::NotFound);
  const auto remaining = std::count_if(
      file->slots.begin(), file->slots.end(),
      [&](const platform::UnlockSlot& s) { return s.id != *id && slot_allowed(s, lock_mode); });
  const bool secret_keeps =
      platform::first_password_slot(*file) != nullptr && !uses_authenticator(lock_mode);
  if (remaining == 0 && !secret_keeps) return std::unexpected(ErrorKind::PolicyRestricted);
  if (!account.slot_set_key) return std::unexpected(ErrorKind::ConfirmationRequired);
  const platform::UnlockSlotKind kind = slot->kind;
  const platform::SlotId remove[] = {*id};
  auto written = rewrite_unlock_file(account, *file, remove, {}, lock_mode);
  if (!written) return std::unexpected(written.error());
  if (hello != nullptr) (void)platform::remove_platform_slot_key(*hello, kind);
  VANTREL_EVENT(rt::log::Level::Info, kAuthenticatorsLogTarget, "authenticator_removed");
  return {};
}

std::optional<ipc::AuthenticatorView> authenticator_view(const platform::UnlockSlot& slot) {
  if (slot.kind.index() == 0) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  ipc::AuthenticatorView view;
  for (auto b : slot.id) {
    view.id.push_back(kHex[b >> 4]);
    view.id.push_back(kHex[b & 0x0F]);
  }
  view.name = slot.name;
  view.added_at = slot.created;
  if (const auto* key = std::get_if<platform::SecurityKeySlot>(&slot.kind)) {
    view.kind = ipc::AuthenticatorKind::SecurityKey;
    view.user_verified = key->user_verified;
  } else {
    view.kind = ipc::AuthenticatorKind::Platform;
    view.user_verified = true;
  }
  return view;
}

KindResult<UnlockSlotList> list_unlock_slots(Account& account) {
  auto read = read_account_key_file(account.directory);
  if (!read) return std::unexpected(read.error());
  UnlockSlotList out;
  const auto* file = std::get_if<platform::UnlockFile>(&*read);
  if (file == nullptr) {
    out.has_secret_slot = true;
    return out;
  }
  for (const auto& slot : file->slots) {
    if (auto view = authenticator_view(slot)) {
      out.authenticators.push_back(std::move(*view));
    } else {
      out.has_secret_slot = true;
    }
  }
  return out;
}

KindResult<UnlockSlotSummary> unlock_slot_summary(const std::filesystem::path& dir,
                                                  bool platform_available) {
  auto read = read_account_key_file(dir);
  if (!read) return std::unexpected(read.error());
  UnlockSlotSummary out;
  const auto* file = std::get_if<platform::UnlockFile>(&*read);
  if (file == nullptr) {
    out.secret = true;
    return out;
  }
  bool platform_slot = false;
  for (const platform::UnlockSlot& slot : file->slots) {
    switch (slot.kind.index()) {
      case 0:
        out.secret = true;
        break;
      case 1:
        platform_slot = true;
        break;
      default:
        ++out.security_keys;
        break;
    }
  }
  out.platform = platform_slot && platform_available;
  return out;
}

bool take_fresh_verification(VerificationStamp& slot, std::uint8_t method,
                             std::uint64_t now_ms) noexcept {
  const VerificationStamp taken = std::exchange(slot, VerificationStamp{});
  return taken.method != kNoVerification && taken.method == method && taken.until_ms >= now_ms;
}

}  // namespace vantrel::api
