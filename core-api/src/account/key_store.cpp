#include "vantrel/api/account/key_store.hpp"

#include <algorithm>

#include "vantrel/api/account/key_platform.hpp"
#include "vantrel/api/session/session_access.hpp"
#include "vantrel/mail/delivery/engine.hpp"
#include "vantrel/mail/store/app_state.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/proto/deployment/deployment_install.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::api {

namespace {

using proto::ErrorKind;

std::uint8_t org_row_status(const store::StoreError& e) noexcept {
  switch (e.kind) {
    case store::StoreError::Kind::WrongMasterKey:
      return static_cast<std::uint8_t>(ErrorKind::UnlockFailed);
    case store::StoreError::Kind::SchemaTooNew:
      return static_cast<std::uint8_t>(ErrorKind::StoreTooNew);
    case store::StoreError::Kind::InUse:
      return static_cast<std::uint8_t>(ErrorKind::AccountInUse);
    default:
      return static_cast<std::uint8_t>(ErrorKind::StorageFailed);
  }
}

platform::PlatformKeyError org_store_failure() {
  return platform::PlatformKeyError::malformed("organization key store");
}

}  // namespace

std::uint8_t read_org_key_store_row(OrgKeyStoreSlot& slot, store::Store& store) {
  auto row = mail::read_raw_row(store, mail::app_state_row(proto::kOrgKeyStoreRowByte));
  if (!row) return org_row_status(row.error());
  if (!row->has_value()) {
    slot.keys = proto::OrgKeyStore{};
    return kOrgKeyRowOk;
  }
  auto decoded = proto::decode_org_key_store(**row);
  proto::wipe_bytes(std::span<std::uint8_t>(**row));
  if (!decoded) return static_cast<std::uint8_t>(ErrorKind::Internal);
  slot.keys = std::move(*decoded);
  return kOrgKeyRowOk;
}

std::uint8_t write_org_key_store_row(proto::ByteView bytes, store::Store& store) {
  auto put = mail::put_app_state(store, mail::app_state_row(proto::kOrgKeyStoreRowByte), bytes);
  if (!put) return org_row_status(put.error());
  return kOrgKeyRowOk;
}

bool software_org_keys_allowed(const config::Deployment* deployment) noexcept {
  return deployment != nullptr && deployment->allow_software_org_keys;
}

bool software_org_keys_allowed() {
  return software_org_keys_allowed(config::installed_deployment());
}

platform::PlatformResult<std::unique_ptr<platform::ChipKey>> AccountKeyStore::create_key(
    std::string_view key_name) {
  if (auto ok = platform::check_key_name(key_name); !ok) return platform::platform_fail(ok.error());
  auto key = platform::generate_software_key();
  if (!key) return platform::platform_fail(key.error());
  auto name = proto::ChipKeyName::copy(key_name);
  if (!name)
    return platform::platform_fail(
        platform::PlatformKeyError::of(platform::PlatformKeyError::Kind::InvalidName));
  proto::OrgKeyEntry entry{
      std::move(*name),
      proto::WipedArray<32>(std::span<const std::uint8_t, 32>((*key)->secret().data(), 32))};
  // Read, change and write in one store job: no other job runs between them.
  auto guard = store_->lock_blocking();
  OrgKeyStoreSlot slot;
  if (read_org_key_store_row(slot, *guard) != kOrgKeyRowOk) {
    return platform::platform_fail(org_store_failure());
  }
  std::vector<proto::OrgKeyEntry> entries = std::move(*slot.keys).keys.into_vector();
  std::erase_if(entries, [&](const proto::OrgKeyEntry& e) { return e.name.view() == key_name; });
  entries.push_back(std::move(entry));
  auto list =
      proto::BoundedList<proto::OrgKeyEntry, proto::kOrgKeyStoreMaxKeys>::from(std::move(entries));
  if (!list) return platform::platform_fail(org_store_failure());
  proto::OrgKeyStore updated;
  updated.keys = std::move(*list);
  auto bytes = proto::encode_org_key_store(updated);
  if (!bytes) return platform::platform_fail(org_store_failure());
  const auto status = write_org_key_store_row(*bytes, *guard);
  proto::wipe_bytes(std::span<std::uint8_t>(*bytes));
  if (status != kOrgKeyRowOk) return platform::platform_fail(org_store_failure());
  return std::unique_ptr<platform::ChipKey>(std::move(*key));
}

platform::PlatformResult<std::unique_ptr<platform::ChipKey>> AccountKeyStore::open_key(
    std::string_view key_name) {
  if (auto ok = platform::check_key_name(key_name); !ok) return platform::platform_fail(ok.error());
  OrgKeyStoreSlot slot;
  {
    auto guard = store_->lock_blocking();
    if (read_org_key_store_row(slot, *guard) != kOrgKeyRowOk) {
      return platform::platform_fail(org_store_failure());
    }
  }
  for (const auto& e : slot.keys->keys) {
    if (e.name.view() != key_name) continue;
    auto key = platform::software_key_from_secret(e.key.view());
    if (!key) return platform::platform_fail(key.error());
    return std::unique_ptr<platform::ChipKey>(std::move(*key));
  }
  return platform::platform_fail(
      platform::PlatformKeyError::of(platform::PlatformKeyError::Kind::NotFound));
}

KindResult<std::unique_ptr<platform::SecureChip>> account_key_store(
    std::shared_ptr<mail::StoreLock> session_store, bool software_allowed) {
  if (auto chip = open_account_chip())
    return std::unique_ptr<platform::SecureChip>(std::move(chip));
  if (software_allowed && session_store) {
    return std::unique_ptr<platform::SecureChip>(
        std::make_unique<AccountKeyStore>(std::move(session_store)));
  }
  return std::unexpected(ErrorKind::HardwareUnavailable);
}

KindResult<std::unique_ptr<platform::SecureChip>> account_key_store(
    std::shared_ptr<mail::StoreLock> session_store) {
  return account_key_store(std::move(session_store), software_org_keys_allowed());
}

KindResult<std::unique_ptr<platform::SecureChip>> session_account_key_store(const Session* session,
                                                                            bool software_allowed) {
  std::shared_ptr<mail::StoreLock> store;
  if (session != nullptr) store = session_engine(*session)->store;
  return account_key_store(std::move(store), software_allowed);
}

}  // namespace vantrel::api
