// Founding an organisation over the account key store of a real store: the founder's state,
// its keys opening only with this device's key, the stored row reading back; the refusals that
// leave the state as it was; the domain list and the texts that prove a domain.

#include "vantrel/api/business/org_creation.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/crypto/org/business_state.hpp"
#include "vantrel/crypto/org/policy_validation.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api::business {
namespace {

using proto::ErrorKind;

// Base time of every founding here. Later calls pass kNow + 5 or kNow + 9, so a changed_at that
// moved can be told from the founding time.
constexpr std::uint64_t kNow = 1'800'000'000;

// One device: its own store and the account key store over it.
struct Device {
  std::filesystem::path dir = store::testing::make_temp_dir();
  // Shared because the key store is built over the same opened store that the tests lock directly
  // to write and read rows.
  std::shared_ptr<mail::StoreLock> store;
  std::unique_ptr<AccountKeyStore> keys;

  // store_key picks the key the store is opened with. The tests use 7 for the founding device and
  // 8 for a second one, each over its own temporary directory.
  explicit Device(std::uint8_t store_key) {
    auto opened = store::open_store(dir, store::testing::key_of(store_key).view());
    if (!opened) store::testing::fail_current_test("the store does not open");
    store = std::make_shared<mail::StoreLock>(std::move(*opened));
    keys = std::make_unique<AccountKeyStore>(store);
  }
  ~Device() {
    // The order matters: the key store was built on the shared store and goes first, then this
    // device's own reference, and the directory is removed last. The error_code form of remove_all
    // reports a failure instead of throwing out of the destructor.
    keys.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// A key store that cannot make keys.
class UnavailableStore final : public platform::SecureChip {
 public:
  std::string_view name() const noexcept override { return "unavailable"; }
  bool available() override { return false; }
  // Founding needs a new key, so this refusal has to end create_org; the refusals test expects it
  // to surface as HardwareUnavailable.
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> create_key(
      std::string_view) override {
    return platform::platform_fail(
        platform::PlatformKeyError::of(platform::PlatformKeyError::Kind::Unsupported));
  }
  platform::PlatformResult<std::unique_ptr<platform::ChipKey>> open_key(std::string_view) override {
    return platform::platform_fail(
        platform::PlatformKeyError::of(platform::PlatformKeyError::Kind::NotFound));
  }
};

proto::UserAddress own_user() { return proto::parse_user_address(testing::kOwnerUser).value(); }

// Reduces the validation result to yes or no, the form in which business_state_accept takes its
// policy check.
bool policy_ok(const proto::PolicyDocument& d) { return crypto::validate_policy(d).has_value(); }

// The state must hold an administrator's standing: std::get throws on a member's, and an empty org
// must not be dereferenced. The result refers into s, so it shows later changes to that state and
// must not outlive it.
const proto::AdminState& admin_of(const proto::BusinessState& s) {
  return std::get<proto::AdminState>(*s.org);
}

TEST(OrgCreation, FounderStateAndTheTextsThatProveTheDomain) {
  Device device(7);
  proto::BusinessState state;
  // The mixed case and the trailing dot are deliberate: "Example.COM." has to be stored and
  // returned as "example.com" in the checks below.
  auto setup = create_org(state, *device.keys, "Example Ltd", "Example.COM.", own_user(), kNow);
  ASSERT_TRUE(setup) << proto::error_kind_name(setup.error());

  const auto& admin = admin_of(state);
  const auto& record = admin.org;
  // The id is the hash of the root key, so it can be recomputed from the record alone. The root
  // key, the organisation key and the founder's own key must all differ.
  EXPECT_EQ(record.org_id, crypto::blake3_hash(record.root_key.bytes));
  EXPECT_NE(record.org_key, record.root_key);
  EXPECT_EQ(record.name.view(), "Example Ltd");
  EXPECT_EQ(record.version, 1u);
  EXPECT_EQ(record.changed_at, kNow);
  EXPECT_EQ(record.changed_by.view(), testing::kOwnerUser);
  ASSERT_EQ(record.domains.size(), 1u);
  // The 0 is verified_at: founding lists the domain but does not count it as verified.
  EXPECT_EQ(record.domains[0],
            (proto::OrgDomain{
                proto::BoundedString<proto::kDomainMaxLen>::copy("example.com").value(), 0}));
  ASSERT_EQ(record.admins.size(), 1u);
  const auto& founder = record.admins[0];
  EXPECT_EQ(founder.user_id.view(), testing::kOwnerUser);
  EXPECT_EQ(founder.role, proto::AdminRole::Owner);
  EXPECT_EQ(founder.added_at, kNow);
  EXPECT_FALSE(founder.address);
  EXPECT_NE(founder.admin_key, record.org_key);
  EXPECT_TRUE(record.members.empty());
  EXPECT_TRUE(record.pending.empty());
  EXPECT_EQ(record.policy.version, 0u);
  EXPECT_EQ(record.policy.document, proto::default_policy_document());
  EXPECT_EQ(record.rotation, proto::RotationState{});
  EXPECT_EQ(admin.chip_key_name.view().size(), 28u);
  EXPECT_FALSE(admin.membership_value);
  EXPECT_FALSE(admin.address);

  // The texts, written out.
  const std::string fp = proto::base32_lower32(record.org_id);
  // The id is a 32-byte hash, 256 bits; at 5 bits a character that takes 51.2, rounded up to 52
  // without padding.
  ASSERT_EQ(fp.size(), 52u);
  EXPECT_EQ(setup->domain, "example.com");
  EXPECT_EQ(setup->org_fp, fp);
  // The record name ends in a dot, which makes it fully qualified in DNS, while the domain itself
  // is returned without one. The well-known body is the TXT value plus a newline.
  EXPECT_EQ(setup->txt_name, "_vantrel.example.com.");
  EXPECT_EQ(setup->txt_value, "v=vantrel1; org=" + fp);
  EXPECT_EQ(setup->well_known_url, "https://example.com/.well-known/vantrel");
  EXPECT_EQ(setup->well_known_body, "v=vantrel1; org=" + fp + "\n");

  // The state passes the loader's checks and comes back from the stored row unchanged.
  EXPECT_TRUE(crypto::business_state_accept(state, policy_ok));
  {
    // One lock is held across the save and the read, so nothing can alter the row in between.
    auto guard = device.store->lock_blocking();
    ASSERT_TRUE(records::save_business_row(*guard, state));
    auto loaded = records::read_business_row(*guard);
    ASSERT_TRUE(loaded);
    // Two layers are checked: the outer result says the read succeeded, the inner one that a row
    // was there.
    ASSERT_TRUE(*loaded);
    EXPECT_EQ(**loaded, state);
  }
}

TEST(OrgCreation, KeysOpenOnlyWithThisDevicesKey) {
  Device device(7);
  proto::BusinessState state;
  ASSERT_TRUE(create_org(state, *device.keys, "Example Ltd", "example.com", own_user(), kNow));
  const auto& admin = admin_of(state);

  auto keys = platform::admin_signing_key(state, *device.keys);
  ASSERT_TRUE(keys) << proto::error_kind_name(keys.error());
  // The names shift by one between the two types: the opened org_key pairs with the record's
  // root_key, and the opened signing_key with the record's org_key.
  EXPECT_EQ(keys->org_key.public_key(), admin.org.root_key);
  EXPECT_EQ(keys->signing_key.public_key(), admin.org.org_key);
  auto device_key = device.keys->open_key(admin.chip_key_name.view());
  ASSERT_TRUE(device_key);
  // The record lists the public half of the device key, found by chip_key_name. That same key,
  // together with the organisation id, opens the seal holding the founder's own admin key.
  EXPECT_EQ(platform::p256_public_key_of(**device_key), admin.org.admins[0].chip_key);
  auto own_key = platform::org_key_decrypt(**device_key, admin.org.org_id, admin.admin_key_seal);
  ASSERT_TRUE(own_key);
  EXPECT_EQ(own_key->public_key(), admin.org.admins[0].admin_key);

  // Another device: without the key the store cannot open it; with a key of the same name the
  // envelopes do not open.
  Device other(8);
  // This must run before create_key below: once the name exists in the other store, the failure
  // changes from HardwareUnavailable to CryptoFailed.
  EXPECT_EQ(platform::admin_signing_key(state, *other.keys).error(),
            ErrorKind::HardwareUnavailable);
  auto impostor = other.keys->create_key(admin.chip_key_name.view());
  ASSERT_TRUE(impostor);
  EXPECT_EQ(platform::admin_signing_key(state, *other.keys).error(), ErrorKind::CryptoFailed);
  EXPECT_FALSE(platform::org_key_decrypt(**impostor, admin.org.org_id, admin.admin_key_seal));
}

TEST(OrgCreation, RefusalsLeaveTheStateAsItWas) {
  Device device(7);
  UnavailableStore unavailable;
  const proto::BusinessState none;
  const proto::BusinessState member{proto::OrgStanding{testing::sample_member_state(false)}};
  const proto::BusinessState admin{
      proto::OrgStanding{testing::sample_admin_state(testing::sample_org_record())}};
  struct Case {
    const char* what;
    const proto::BusinessState* state;
    platform::SecureChip* keys;
    std::string name;
    std::string domain;
    ErrorKind kind;
  };
  // Each row breaks one rule and is valid otherwise, so the error kind points to that rule. The
  // white space name includes U+3000, so trimming only ASCII blanks would not pass; "\xC3" is a
  // UTF-8 lead byte with nothing after it.
  const Case cases[] = {
      {"already a member", &member, device.keys.get(), "Acme", "acme.example",
       ErrorKind::AlreadyInitialized},
      {"already an administrator", &admin, device.keys.get(), "Acme", "acme.example",
       ErrorKind::AlreadyInitialized},
      {"empty name", &none, device.keys.get(), "", "acme.example", ErrorKind::InvalidSettings},
      {"name of white space", &none, device.keys.get(), " \t\u3000 ", "acme.example",
       ErrorKind::InvalidSettings},
      {"name of 65 bytes", &none, device.keys.get(), std::string(65, 'a'), "acme.example",
       ErrorKind::InvalidSettings},
      {"name not UTF-8", &none, device.keys.get(), "Acme\xC3", "acme.example",
       ErrorKind::InvalidSettings},
      {"domain that does not normalise", &none, device.keys.get(), "Acme", "acme..example",
       ErrorKind::InvalidAddress},
      {"empty domain", &none, device.keys.get(), "Acme", "", ErrorKind::InvalidAddress},
      {"no key store", &none, &unavailable, "Acme", "acme.example", ErrorKind::HardwareUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // create_org works on a copy, which is compared with the untouched original after the refusal.
    proto::BusinessState state = *c.state;
    auto made = create_org(state, *c.keys, c.name, c.domain, own_user(), kNow);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.kind);
    EXPECT_EQ(state, *c.state);
  }
  // A name of exactly 64 bytes is the longest taken.
  proto::BusinessState state;
  EXPECT_TRUE(
      create_org(state, *device.keys, std::string(64, 'a'), "acme.example", own_user(), kNow));
}

// A founded organisation whose founder has `role`, its only domain "example.com".
proto::BusinessState founded(Device& device, proto::AdminRole role = proto::AdminRole::Owner) {
  proto::BusinessState state;
  if (!create_org(state, *device.keys, "Example Ltd", "example.com", own_user(), kNow)) {
    store::testing::fail_current_test("create_org failed");
  }
  // create_org makes the founder an Owner, so another role is written straight into the record.
  // This must not raise the version: AddingDomains expects 2 after its first add.
  testing::set_admin_role(std::get<proto::AdminState>(*state.org).org, 0, role);
  return state;
}

TEST(OrgCreation, AddingDomains) {
  Device device(7);
  auto state = founded(device);
  auto added = add_org_domain(state, "Sales.Example.ORG", kNow + 5);
  ASSERT_TRUE(added) << proto::error_kind_name(added.error());
  EXPECT_EQ(added->domain, "sales.example.org");
  EXPECT_EQ(added->txt_name, "_vantrel.sales.example.org.");
  const auto& record = admin_of(state).org;
  ASSERT_EQ(record.domains.size(), 2u);
  EXPECT_EQ(record.domains[1].domain.view(), "sales.example.org");
  EXPECT_EQ(record.domains[1].verified_at, 0u);
  EXPECT_EQ(record.version, 2u);
  EXPECT_EQ(record.changed_at, kNow + 5);

  // A name already in punycode is taken and only lowercased. It is the third domain, and its time,
  // earlier than the last changed_at, is no obstacle.
  EXPECT_EQ(add_org_domain(state, "XN--Bcher-Kva.Example", kNow)->domain, "xn--bcher-kva.example");

  // A seat administrator may add one too; up to 16 domains in all.
  testing::set_admin_role(std::get<proto::AdminState>(*state.org).org, 0,
                          proto::AdminRole::SeatAdmin);
  // Three domains are listed by now, so 4 to 16 adds thirteen and fills the list exactly;
  // "d17.example" is then the one too many.
  for (int i = 4; i <= 16; ++i) {
    ASSERT_TRUE(add_org_domain(state, "d" + std::to_string(i) + ".example", kNow));
  }

  // The same device founds several organisations in this test: what create_org refuses is a state
  // that already has one, not a device that has founded before.
  auto policy_admin = founded(device, proto::AdminRole::PolicyAdmin);
  proto::BusinessState member{proto::OrgStanding{testing::sample_member_state(false)}};
  auto fresh = founded(device);
  struct Case {
    const char* what;
    proto::BusinessState* state;
    const char* domain;
    ErrorKind kind;
  };
  // Duplicates are found after normalising, so both spellings of "example.com" clash. The
  // non-ASCII name is split into two literals because a hex escape takes every hex digit that
  // follows, and the "c" of "cher" is one.
  const Case cases[] = {
      {"listed in another letter case", &fresh, "EXAMPLE.com", ErrorKind::AlreadyInitialized},
      {"listed with a trailing dot", &fresh, "example.com.", ErrorKind::AlreadyInitialized},
      {"does not normalise", &fresh, "exa mple.com", ErrorKind::InvalidAddress},
      {"a name not in its punycode form", &fresh,
       "b\xC3\xBC"
       "cher.example",
       ErrorKind::InvalidAddress},
      {"a 17th domain", &state, "d17.example", ErrorKind::InvalidSettings},
      {"a policy administrator", &policy_admin, "other.example", ErrorKind::NotAdmin},
      {"a member", &member, "other.example", ErrorKind::NotAdmin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows share states, fresh among them, so a refusal that changed one would also spoil later
    // rows. The call's time, kNow + 9, matches no earlier change, so a touched changed_at would
    // show as well.
    const auto before = *c.state;
    auto refused = add_org_domain(*c.state, c.domain, kNow + 9);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.kind);
    EXPECT_EQ(*c.state, before);
  }
}

TEST(OrgCreation, SetupOfAListedDomain) {
  Device device(7);
  const auto state = founded(device, proto::AdminRole::Auditor);  // no role is needed
  // The lookup normalises its input as adding does, and gives the same texts as founding, built
  // from the stored record without changing it.
  auto setup = org_domain_setup(state, "EXAMPLE.com.");
  ASSERT_TRUE(setup);
  const std::string fp = proto::base32_lower32(admin_of(state).org.org_id);
  EXPECT_EQ(
      *setup,
      (OrgDomainSetup{"example.com", fp, "_vantrel.example.com.", "v=vantrel1; org=" + fp,
                      "https://example.com/.well-known/vantrel", "v=vantrel1; org=" + fp + "\n"}));
  EXPECT_EQ(org_domain_setup(state, "example.org").error(), ErrorKind::NotFound);
  // Only an exact match counts: a listed domain does not cover its subdomains.
  EXPECT_EQ(org_domain_setup(state, "sub.example.com").error(), ErrorKind::NotFound);
  // A name that does not normalise is simply not listed here, whereas add_org_domain answers
  // InvalidAddress for the same text.
  EXPECT_EQ(org_domain_setup(state, "exa mple.com").error(), ErrorKind::NotFound);
  const proto::BusinessState member{proto::OrgStanding{testing::sample_member_state(false)}};
  EXPECT_EQ(org_domain_setup(member, "example.com").error(), ErrorKind::NotAdmin);
  // A state with no organisation at all gets the same answer as a member's, NotAdmin, even for a
  // well-formed domain.
  EXPECT_EQ(org_domain_setup(proto::BusinessState{}, "example.com").error(), ErrorKind::NotAdmin);
}

}  // namespace
}  // namespace vantrel::api::business
