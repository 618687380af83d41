/*
 * Supplies the registration code with an account whose keys and signatures are real, while
 * everything it would persist stays in memory or in a scratch directory. Construction does the
 * cryptographic work in one pass: keys first, then the digest and address derived from them, then
 * the signed list that depends on both. The directory with its store is built later, on the first
 * request, and reused from then on. That directory keeps the address of a store the account owns,
 * so it must not be used once the account is gone.
 */
#pragma once
// An account held in memory over real keys, for the registration tests: a fresh device key set,
// its signed one-device list, a store of its own for the key-transparency pin, and switches for
// the steps a test wants to fail.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/net/account_directory.hpp"
#include "vantrel/net/registration.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::net::test {

// A store in a fresh temporary directory, removed with the fixture.
class TempStore {
 public:
  TempStore() {
    // mkdtemp overwrites the six X characters in place, so the template needs a writable buffer
    // and dir_ is taken from it only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-kt-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::array<std::uint8_t, 32> k{};
    k.fill(0x42);
    const auto master = crypto::Key32::take(k);
    auto s = store::open_store(dir_, master.view());
    EXPECT_TRUE(s);
    store_ = std::move(*s);
  }
  // The store is closed before its files are deleted. The error_code overload keeps a failed
  // removal from throwing out of a destructor.
  ~TempStore() {
    (void)store::close_store(store_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  store::Store& get() { return store_; }

 private:
  std::filesystem::path dir_;
  store::Store store_;
};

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
    // The list is signed over digest_, so the digest has to be set by this point.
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
  std::shared_ptr<AccountDirectory> account_directory(const DirectoryClient& client) override {
    // Counts requests, including those answered with the directory built earlier.
    ++kt_calls;
    if (!directory_) {
      directory_ = std::make_shared<AccountDirectory>();
      // The first caller's client is fixed here; a later call with another client still gets this
      // directory.
      directory_->client = std::make_shared<DirectoryClientSlot>(client);
      // Read only while the directory is being built, so a test must set no_store before the first
      // call.
      if (!no_store) {
        store_ = std::make_unique<TempStore>();
        directory_->store = &store_->get();
      }
    }
    return directory_;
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
  bool no_store = false;  // the pin cannot be written

 private:
  std::string handle_;
  crypto::DeviceKeySet keys_;
  proto::Digest32 digest_{};
  proto::UserAddress address_;
  proto::DeviceList list_;
  // Declared before directory_ and so destroyed after it, because the directory points into this
  // store.
  std::unique_ptr<TempStore> store_;
  std::shared_ptr<AccountDirectory> directory_;
};

}  // namespace vantrel::net::test
