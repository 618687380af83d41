/*
 * Runs the account views, signed records, binding requests and stored device row against one real
 * account that is created on disk once for the suite. Set-up takes the account through recovery
 * word confirmation, a passphrase and installation, and the tests then share it through a static
 * pointer. A test that changes the account must therefore put it back, as the last one does with
 * its registered flag. Expected values are mostly computed again from the account's own keys and
 * address, so the tests hold for whatever keys set-up generated.
 */
#include "vantrel/api/account/views.hpp"

#include <gtest/gtest.h>

#include "vantrel/api/account/account_rows.hpp"
#include "vantrel/api/account/helpers.hpp"
#include "vantrel/api/account/install.hpp"
#include "vantrel/crypto/account/account_identity.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/identity/contact_card.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/org/org_admin.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/testing/account_fixture.hpp"

namespace vantrel::api {
namespace {

using proto::ErrorKind;

// A fixed time handed to key generation, signing and verification alike, so that results don't
// depend on the clock of the machine.
constexpr std::uint64_t kViewNow = 1'800'000'000;

// Makes an entry for a further device from freshly generated keys, so its device id differs from
// the account's own. The attestation has to fit kAttestationMaxLen, because the result of the
// bounded copy is dereferenced without a check.
proto::DeviceListEntry other_entry(proto::DeviceKind kind, proto::Platform platform,
                                   std::optional<proto::Bytes> attestation) {
  auto keys = crypto::generate_device_key_set(kViewNow);
  proto::X25519PublicKey dh;
  dh.bytes = crypto::x25519_public_key(keys->identity_dh_secret.view());
  std::optional<proto::BoundedBytes<proto::kAttestationMaxLen>> att;
  if (attestation) att = *proto::BoundedBytes<proto::kAttestationMaxLen>::copy(*attestation);
  return crypto::device_list_entry(keys->identity.public_key(), dh, kind, platform, kViewNow,
                                   std::move(att));
}

// One installed passphrase account for the whole suite: its start-up is not under test here.
class AccountViewsTest : public testing::AccountFixture {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp overwrites the XXXXXX in place, so the template must be a writable string, and the
    // path is taken from it only after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-views-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    suite_root_ = new std::filesystem::path(tmpl);
    // Both factories return null, so installation finds neither a secure chip nor a platform
    // authenticator and the keys end up under the passphrase. The override has to stay in place
    // until install_new_account has run; the empty value set afterwards replaces it.
    set_key_platform(
        {[]() -> std::unique_ptr<platform::SecureChip> { return nullptr; },
         []() -> std::unique_ptr<platform::PlatformAuthenticator> { return nullptr; }});
    auto pending = create_account(*suite_root_ / "acct", "vera", "https://dir.example/");
    ASSERT_TRUE(pending);
    const auto words = split_words(text_field_view(*pending));
    std::vector<std::string> typed;
    // Confirmation positions count from 1 while the word vector counts from 0: position 1 asks for
    // words[0].
    for (auto p : confirmation_positions(*pending)) typed.push_back(words[p - 1]);
    ASSERT_TRUE(confirm_recovery_words(*pending, typed));
    set_pending_passphrase(*pending, "views secret");
    auto account = install_new_account(*pending);
    ASSERT_TRUE(account) << proto::error_code(account.error());
    account_ = new Account(std::move(*account));
    set_key_platform({});
  }
  // The account is destroyed before its directory is removed, so no live object still refers to
  // the files. Removal takes an error code, so a failure there doesn't throw out of the tear-down.
  static void TearDownTestSuite() {
    delete account_;
    std::error_code ec;
    std::filesystem::remove_all(*suite_root_, ec);
    delete suite_root_;
  }
  // Plain owning pointers, filled by the suite set-up and deleted by its tear-down, because the
  // account can only be made at run time and must outlive the fixture object of each test.
  static inline std::filesystem::path* suite_root_ = nullptr;
  static inline Account* account_ = nullptr;
};

TEST_F(AccountViewsTest, OverviewShowsTheAccountAndEachDevice) {
  const Account& a = *account_;
  const auto view = account_overview(a);
  ASSERT_TRUE(view.account);
  EXPECT_EQ(view.account->user_id, proto::fmt_user_address(a.user_address));
  EXPECT_EQ(view.account->device_id, hex_lower(crypto::device_id(a.device_keys)));
  // The id is shown in hex with two digits a byte, so 32 characters stand for 16 bytes.
  EXPECT_EQ(view.account->device_id.size(), 32u);
  EXPECT_EQ(view.account->key_protection, "passphrase");
  EXPECT_FALSE(view.account->registered);
  // Set-up passed the address with a trailing slash; the view shows it without one.
  EXPECT_EQ(view.account->server, "https://dir.example");
  ASSERT_EQ(view.devices.size(), 1u);
  EXPECT_TRUE(view.devices[0].this_device);
  EXPECT_EQ(view.devices[0].kind, "desktop");
  EXPECT_EQ(view.devices[0].platform, "linux");
  EXPECT_FALSE(view.devices[0].attestation);

  // A longer list: an unreadable attestation and numbers outside the named kinds.
  proto::DeviceList list = a.own_device.device_list;
  // The entries are copied into a plain vector to be extended, then go back through
  // DeviceEntries::from, which can refuse a list. The account's own list stays untouched because
  // `list` is a copy.
  std::vector<proto::DeviceListEntry> entries(list.devices.begin(), list.devices.end());
  entries.push_back(
      other_entry(proto::DeviceKind::Phone, proto::Platform::Android, proto::Bytes{1, 2, 3}));
  entries.push_back(other_entry(static_cast<proto::DeviceKind>(99),
                                static_cast<proto::Platform>(200), std::nullopt));
  list.devices = std::move(*proto::DeviceEntries::from(std::move(entries)));
  const auto views = device_views(list, crypto::device_id(a.device_keys));
  ASSERT_EQ(views.size(), 3u);
  // Just one of the three entries matches the device id passed in, since the other two were built
  // from new keys.
  EXPECT_EQ(std::count_if(views.begin(), views.end(), [](auto& v) { return v.this_device; }), 1);
  ASSERT_TRUE(views[1].attestation);
  // Three stray bytes don't decode as an attestation, yet the device must still be listed: the
  // view reports the kind as unreadable with an empty chain and unverified, instead of dropping
  // the entry or failing the whole list.
  EXPECT_EQ(views[1].attestation->kind, "unreadable");
  EXPECT_EQ(views[1].attestation->chain_len, 0u);
  EXPECT_FALSE(views[1].attestation->verified);
  EXPECT_EQ(views[1].platform, "android");
  const auto labels = device_view_labels(list);
  ASSERT_EQ(labels.size(), 3u);
  // Labels keep the order of the list, so index 2 is the entry pushed last. Unnamed values show
  // their number, 99 and 200 here.
  EXPECT_EQ(labels[2].kind, "other(99)");
  EXPECT_EQ(labels[2].platform, "other(200)");
  EXPECT_EQ(labels[1].kind, "phone");

  proto::DeviceList empty = list;
  empty.devices = {};
  EXPECT_TRUE(device_views(empty, crypto::device_id(a.device_keys)).empty());
}

TEST_F(AccountViewsTest, SignedRecordsVerifyUnderTheAccountIdentity) {
  const Account& a = *account_;
  EXPECT_EQ(own_user_fingerprint(a), a.user_address);
  EXPECT_EQ(own_user_fp_digest(a),
            crypto::user_fp_digest(a.identity_key->public_key(), a.user_address.handle));
  auto identity = device_identity(a);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->device_id, crypto::device_id(a.device_keys));
  // Compares addresses, not contents: the result points at the key inside the account, so it must
  // not outlive the account.
  EXPECT_EQ(identity->identity, &*a.identity_key);

  auto bundle = build_prekey_bundle(a, kViewNow);
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->device_id, crypto::device_id(a.device_keys));

  auto admin = crypto::generate_identity_key();
  ASSERT_TRUE(admin);
  proto::ChipPublicKey seal{};
  seal[0] = 0x04;
  const proto::OrgId org{7};
  auto request = admin_request_signature(a, org, admin->public_key(), seal, kViewNow);
  ASSERT_TRUE(request);
  // Verification is given only the request and the time, and returns the requester's address,
  // which must be the account that signed.
  auto requester = crypto::verify_org_admin_request(*request, kViewNow);
  ASSERT_TRUE(requester);
  EXPECT_EQ(*requester, a.user_address);

  // Target and requester share one public key and differ only in the handle, "tom" against "rita",
  // which is enough to give two different addresses.
  const auto target = crypto::user_fingerprint(admin->public_key().view(), "tom");
  const auto target_digest = crypto::user_fp_digest(admin->public_key(), "tom");
  const auto req = crypto::user_fingerprint(admin->public_key().view(), "rita");
  auto intro = sign_introduction(a, target, target_digest, req, kViewNow + 600, kViewNow);
  ASSERT_TRUE(intro) << proto::error_code(intro.error());
  // Signing took the two addresses as structures, while verification takes them as formatted text,
  // so both forms have to describe the same person.
  EXPECT_TRUE(crypto::verify_introduction(*intro, a.identity_key->public_key(),
                                          proto::fmt_user_address(target), target_digest,
                                          proto::fmt_user_address(req)));
}

TEST_F(AccountViewsTest, BindingRequestBounds) {
  BindingContext context;
  context.service_key.assign(proto::kHybridPublicKeyLen, 0x21);
  context.device_list = account_->own_device.device_list;
  const proto::Bytes key(proto::kHybridPublicKeyLen, 0x31);
  // The limit is inclusive: a request of exactly kBindingRequestMaxLen bytes passes, and one byte
  // more is refused as Internal.
  auto fits = binding_request_from_encoded(context, proto::Bytes(kBindingRequestMaxLen, 1), key);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->key_digest, crypto::digest32(key));
  EXPECT_EQ(fits->device_list, context.device_list);
  auto over =
      binding_request_from_encoded(context, proto::Bytes(kBindingRequestMaxLen + 1, 1), key);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), ErrorKind::Internal);
  // One byte is taken off the service key while the request has only 10 bytes, so the refusal can
  // only come from the key length.
  context.service_key.pop_back();
  auto short_key = binding_request_from_encoded(context, proto::Bytes(10, 1), key);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), ErrorKind::Internal);

  // Brings the service key back to full length, or the next call would be refused for the same
  // reason.
  context.service_key.push_back(0x21);
  proto::OrgBinding binding;
  binding.mail_address = *proto::BoundedString<proto::kMailAddressMaxLen>::copy("v@org.example");
  binding.user_address = *proto::BoundedString<proto::kUserAddressMaxLen>::copy(
      proto::fmt_user_address(account_->user_address));
  binding.org_key = account_->identity_key->public_key();
  // This variant encodes the binding itself and digests the org key found in it, where
  // binding_request_from_encoded was handed both ready made.
  auto parts = binding_request_parts(context, binding);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->binding, *proto::encode(binding));
  EXPECT_EQ(parts->key_digest, crypto::digest32(binding.org_key.view()));
}

TEST_F(AccountViewsTest, OwnDeviceRecordIsWrittenAgain) {
  Account& a = *account_;
  a.registered = true;
  ASSERT_TRUE(store_own_device_record(a));
  // Reads the row back from the store, because the account in memory would show the new flag even
  // if nothing had been written.
  auto stored =
      with_account_store(a, [](store::Store& s) -> KindResult<crypto::AccountIdentityRow> {
        auto row = store::store_get_row(s, kIdentityTable, kIdentityRow);
        // A failed read and a missing row both count as StorageFailed. The read result is tested
        // first, since has_value may only be asked of a successful one.
        if (!row || !row->has_value()) return std::unexpected(ErrorKind::StorageFailed);
        return crypto::decode_account_identity((*row)->payload);
      });
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->registered);
  EXPECT_EQ(stored->device_id, crypto::device_id(a.device_keys));
  EXPECT_EQ(*decode_own_device_record(stored->own_device), a.own_device);
  // Clears the flag and writes the row again, because the overview test expects an unregistered
  // account and may run after this one.
  a.registered = false;
  ASSERT_TRUE(store_own_device_record(a));
}

}  // namespace
}  // namespace vantrel::api
