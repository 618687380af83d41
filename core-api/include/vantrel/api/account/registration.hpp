#pragma once
// The account's registration with the directory: the unlocked account as the registration
// sees it. The registered mark is written to the identity row only after the directory
// accepted the account.

#include <memory>
#include <optional>
#include <string>

#include "vantrel/api/account/account.hpp"
#include "vantrel/net/registration.hpp"
#include "vantrel/runtime/runtime.hpp"
#include "vantrel/runtime/sync.hpp"

namespace vantrel::api {

class AccountRegistrant final : public net::RegistrationAccount {
 public:
  // The account must outlive the registrant. `layer`: the directory state to register through
  // (a running session's, which reaches the opened store); none: one made over the account's
  // own client and the store the account still holds itself.
  explicit AccountRegistrant(Account& account,
                             std::shared_ptr<net::AccountDirectory> layer = nullptr)
      : account_(account), layer_(std::move(layer)) {}

  bool is_registered() const override;
  std::string handle() const override;
  const crypto::IdentityKey& identity_key() const override;
  proto::DeviceId device_id() const override;
  const crypto::IdentityKey& signing_key() const override;
  proto::Digest32 own_user_fp_digest() const override;
  proto::UserAddress own_user_fingerprint() const override;
  std::optional<proto::PreKeyBundle> sign_prekey_bundle(const proto::Digest32& user_digest,
                                                        std::uint64_t now) override;
  std::optional<proto::DeviceList> signed_device_list() const override;
  std::shared_ptr<net::AccountDirectory> account_directory(
      const net::DirectoryClient& client) override;
  KindResult<void> mark_registered() override;

 private:
  Account& account_;
  std::shared_ptr<net::AccountDirectory> layer_;
  // The opened store, held from the pin step to the registered mark.
  std::optional<rt::MutexGuard<store::Store>> store_guard_;
};

// One registration attempt of `account` at its own directory address, carrying the service
// token. Nothing is sent for a registered account. The account must outlive the call.
rt::awaitable<KindResult<void>> register_account_once(
    Account& account, std::string token, std::shared_ptr<net::AccountDirectory> layer = nullptr);

}  // namespace vantrel::api
