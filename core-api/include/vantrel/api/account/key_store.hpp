#pragma once
// The account key store: organisation P-256 keys kept in the account's encrypted store (row
// 0xC4 of "app_state") when the device has no secure chip and the deployment allows software
// organisation keys. It answers the secure-chip interface, so the organisation code uses the
// chip or this store through one interface (`account_key_store` chooses).
//
// Each operation is one store job: the session's store lock is held from the read of the list
// to its write, so two creates at once both land.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/mail/delivery/store_job.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/deployment/deployment.hpp"
#include "vantrel/proto/org/org_key_store.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

inline constexpr std::string_view kAccountStoreName = "account-store";
// The status byte of the row operations: success, or an error kind's number.
inline constexpr std::uint8_t kOrgKeyRowOk = 255;

// The list read last; absent until the first read.
struct OrgKeyStoreSlot {
  std::optional<proto::OrgKeyStore> keys;
};

// Reads row 0xC4 into the slot (an absent row: an empty list). A store error answers its kind
// (unlock_failed, store_too_new, account_in_use, else storage_failed); a list that does not
// decode (or holds a bad name) internal, and the slot keeps what it held.
std::uint8_t read_org_key_store_row(OrgKeyStoreSlot& slot, store::Store& store);
// Writes the encoded list to row 0xC4; store errors as above.
std::uint8_t write_org_key_store_row(proto::ByteView bytes, store::Store& store);

// The deployment's allow_software_org_keys; false without one (the installed deployment, or
// the one given).
bool software_org_keys_allowed();
bool software_org_keys_allowed(const config::Deployment* deployment) noexcept;

class AccountKeyStore final : public platform::SecureChip {
 public:
  explicit AccountKeyStore(std::shared_ptr<mail::StoreLock> store) : store_(std::move(store)) {}

  std::string_view name() const noexcept override { return kAccountStoreName; }
  bool available() override { return true; }
  // A fresh key under that name (an existing one of that name is replaced); InvalidName before
  // any store job; Malformed("organization key store") when the list cannot be read or written
  // or would hold a 33rd key.
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> create_key(
      std::string_view key_name) override;
  // NotFound when no key has that name.
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> open_key(
      std::string_view key_name) override;

 private:
  std::shared_ptr<mail::StoreLock> store_;
};

// The secure chip when there is one; else the account store over the running session's store
// when the deployment allows software keys and `session_store` is given; else
// hardware_unavailable.
KindResult<std::unique_ptr<platform::SecureChip>> account_key_store(
    std::shared_ptr<mail::StoreLock> session_store);
KindResult<std::unique_ptr<platform::SecureChip>> account_key_store(
    std::shared_ptr<mail::StoreLock> session_store, bool software_allowed);

struct Session;
// The same over the store of `session`, the running session (null: none runs).
KindResult<std::unique_ptr<platform::SecureChip>> session_account_key_store(const Session* session,
                                                                            bool software_allowed);

}  // namespace vantrel::api
