#pragma once
// An account held in memory over real keys, for the registration tests: a fresh device key set,
// its signed one-device list, and switches for the steps a test wants to fail.

#include <optional>
#include <string>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/net/registration.hpp"

namespace vantrel::net::test {

class MemoryAccount final : public RegistrationAccount {
 public:
  MemoryAccount(std::string handle, std::uint64_t now)
      : handle_(std::move(handle)), keys_(*crypto::generate_device_key_set(now)) {
    const auto& pub = keys_.identity.public_key();
    digest_ = crypto::user_fp_digest(pub, handle_);
    address_ = crypto::user_fingerprint(pub.view(), handle_);
    proto::X25519PublicKey dh =
        proto::X25519PublicKey::from(crypto::x25519_public_key(keys_.identity_dh_secret.view()));
    auto entry = crypto::device_list_entry(pub, dh, proto::DeviceKind::Desktop,
                                           proto::Platform::Linux, now, std::nullopt);
    list_ = *crypto::sign_device_list(keys_.identity, digest_, 1, now,
                                      *proto::DeviceEntries::from({entry}));
  }

  bool is_registered() const override { return registered; }
  std::string handle() const override { return handle_; }
  const crypto::IdentityKey& identity_key() const override { return keys_.identity; }
  proto::DeviceId device_id() const override { return crypto::device_id(keys_); }
  proto::Digest32 own_user_fp_digest() const override { return digest_; }
  proto::UserAddress own_user_fingerprint() const override { return address_; }
  std::optional<proto::PreKeyBundle> sign_prekey_bundle(const proto::Digest32& user_digest,
                                                        std::uint64_t now) override {
    if (fail_bundle) return std::nullopt;
    auto bundle = crypto::sign_prekey_bundle(keys_, user_digest, now);
    if (!bundle) return std::nullopt;
    return *bundle;
  }
  std::optional<proto::DeviceList> signed_device_list() const override { return list_; }
  Task<KindResult<void>> account_kt_verifier(const DirectoryClient&) override {
    ++kt_calls;
    if (kt_failure) co_return KindResult<void>(std::unexpected(*kt_failure));
    co_return KindResult<void>();
  }
  KindResult<void> mark_registered() override {
    registered = true;
    return {};
  }

  std::string address_text() const { return proto::fmt_user_address(address_); }
  SigningIdentity signer() const { return SigningIdentity{keys_.identity, device_id()}; }
  const proto::DeviceList& device_list() const { return list_; }
  const crypto::DeviceKeySet& keys() const { return keys_; }

  bool registered = false;
  bool fail_bundle = false;
  int kt_calls = 0;
  std::optional<proto::ErrorKind> kt_failure;

 private:
  std::string handle_;
  crypto::DeviceKeySet keys_;
  proto::Digest32 digest_{};
  proto::UserAddress address_;
  proto::DeviceList list_;
};

}  // namespace vantrel::net::test
