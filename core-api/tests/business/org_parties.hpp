#pragma once
// Administrator devices of one organisation for the business tests: each with its own key store
// (the account's software store, or a TPM), its own account identity and its business state;
// record copies pass between them as the sealed sync record, new administrators come in through
// their signed request and the grant.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "vantrel/api/account/key_store.hpp"
#include "vantrel/api/business/org_changes.hpp"
#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/crypto/identity/user_digest.hpp"
#include "vantrel/crypto/org/org_admin.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/org_envelope.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/proto/text/id_text.hpp"
#include "vantrel/testing/store_fixture.hpp"

namespace vantrel::api::business::parties {

using proto::AdminRole;

constexpr std::uint64_t kOrgNow = 1'800'000'000;

// One administrator device: its key store (the account's software store, or a TPM), its
// account identity and its business state.
struct Party {
  std::filesystem::path dir = store::testing::make_temp_dir();
  std::shared_ptr<mail::StoreLock> store;
  std::unique_ptr<platform::SecureChip> chip;
  crypto::IdentityKey account_key = crypto::generate_identity_key().value();
  proto::UserAddress user;
  proto::BusinessState state;

  Party(std::uint8_t store_key, std::string handle, const std::string* tcti = nullptr) {
    user = crypto::user_fingerprint(account_key.public_key().view(), std::move(handle));
    if (tcti != nullptr) {
      std::filesystem::create_directories(dir / "keys");
      chip = std::make_unique<platform::TpmChip>(*tcti, dir / "keys");
      return;
    }
    auto opened = store::open_store(dir, store::testing::key_of(store_key).view());
    if (!opened) store::testing::fail_current_test("the store does not open");
    store = std::make_shared<mail::StoreLock>(std::move(*opened));
    chip = std::make_unique<AccountKeyStore>(store);
  }
  ~Party() {
    chip.reset();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string user_text() const { return proto::fmt_user_address(user); }
  proto::AdminState& admin() { return std::get<proto::AdminState>(*state.org); }
  proto::OrgRecord& record() { return admin().org; }
};

// The record as `from` seals it for the other administrators, opened by `to` with its own keys.
inline void sync_copy(Party& from, Party& to) {
  auto from_keys = platform::admin_signing_key(from.state, *from.chip);
  ASSERT_TRUE(from_keys) << proto::error_kind_name(from_keys.error());
  auto sealed = platform::seal_org_sync(from_keys->second_key.view(), from.record());
  ASSERT_TRUE(sealed);
  auto to_keys = platform::admin_signing_key(to.state, *to.chip);
  ASSERT_TRUE(to_keys) << proto::error_kind_name(to_keys.error());
  auto opened = platform::open_sealed_org_record(to_keys->second_key.view(), *sealed);
  ASSERT_TRUE(opened) << proto::error_kind_name(opened.error());
  to.record() = std::move(*opened);
}

inline void found_acme(Party& owner) {
  auto setup = create_org(owner.state, *owner.chip, "Acme", "acme.test", owner.user, kOrgNow);
  ASSERT_TRUE(setup) << proto::error_kind_name(setup.error());
}

// A joined seat for `joiner` in `owner`'s record.
inline void seat(Party& owner, const Party& joiner) {
  proto::OrgMember m;
  m.invite_id.fill(static_cast<std::uint8_t>(owner.record().members.size() + 1));
  m.address = proto::MailAddressText::copy(joiner.user.handle + "@acme.test").value();
  m.user_id = proto::AddressText::copy(joiner.user_text()).value();
  m.invited_at = kOrgNow;
  m.expires_at = kOrgNow + 1'209'600;
  ASSERT_TRUE(owner.record().members.push(std::move(m)));
}

// What a member device keeps and sends when it asks to become an administrator.
struct AdminAsk {
  std::string text;
  proto::MemberState member;
  proto::ChipPublicKey device_key{};
};
inline AdminAsk ask_to_administer(Party& joiner, const proto::OrgId& org_id,
                                  std::uint64_t issued_at) {
  auto device = platform::new_org_device_key(*joiner.chip);
  EXPECT_TRUE(device);
  auto admin_key = crypto::generate_identity_key().value();
  AdminAsk ask;
  ask.device_key = platform::p256_public_key_of(*device->key);
  auto request = crypto::sign_org_admin_request(joiner.account_key, joiner.user, org_id,
                                                admin_key.public_key(), ask.device_key, issued_at);
  EXPECT_TRUE(request);
  ask.text = proto::encode_org_admin_text(*request).value();
  proto::PendingAdminRequest pending;
  pending.chip_key_name = proto::ChipKeyName::copy(device->name).value();
  pending.admin_key_seal =
      platform::seal_to_p256_bound(ask.device_key, org_id, admin_key.seeds().view()).value();
  pending.admin_key = admin_key.public_key();
  ask.member.membership.org_id = org_id;
  ask.member.membership.address =
      proto::MailAddressText::copy(joiner.user.handle + "@acme.test").value();
  ask.member.admin_request = std::move(pending);
  return ask;
}

// `granter` hands the organisation secret and its record to the new administrator.
inline void grant_admin(Party& granter, Party& joiner, const AdminAsk& ask) {
  auto device = granter.chip->open_key(granter.admin().chip_key_name.view());
  ASSERT_TRUE(device);
  const auto& org_id = granter.record().org_id;
  auto secret = platform::open_from_p256_record(**device, org_id, granter.admin().org_secret_seal);
  ASSERT_TRUE(secret);
  auto seal = platform::seal_to_p256_record(ask.device_key, org_id, *secret);
  ASSERT_TRUE(seal);
  auto accepted =
      proto::accept_grant(ask.member, proto::AddressText::copy(joiner.user_text()).value(), org_id,
                          *seal, granter.record(), ask.device_key);
  ASSERT_TRUE(accepted) << proto::grant_refusal_name(accepted.error());
  joiner.state.org = proto::OrgStanding{std::move(*accepted)};
}

inline std::string only_pending_id(Party& p) {
  EXPECT_EQ(p.record().pending.size(), 1u);
  if (p.record().pending.empty()) return {};
  return proto::id16_to_hex(p.record().pending[0].id);
}

// Makes `joiner` an administrator of `owner`'s organisation with `role`: a seat, the signed
// request proposed by the owner, approved by `approvers` when a second approval is needed.
inline void make_admin(Party& owner, Party& joiner, AdminRole role,
                       std::vector<Party*> approvers = {}) {
  seat(owner, joiner);
  const AdminAsk ask = ask_to_administer(joiner, owner.record().org_id, kOrgNow);
  auto proposed = propose_admin(owner.state, *owner.chip, ask.text, role, kOrgNow);
  ASSERT_TRUE(proposed) << proto::error_kind_name(proposed.error());
  if (!*proposed) {
    ASSERT_FALSE(approvers.empty());
    Party& second = *approvers.front();
    sync_copy(owner, second);
    std::string id;
    for (const auto& p : second.record().pending) {
      const auto* add = std::get_if<proto::AddAdmin>(&p.change);
      if (add != nullptr && add->request.address.view() == joiner.user_text()) {
        id = proto::id16_to_hex(p.id);
      }
    }
    auto approved = approve_change(second.state, *second.chip, id, kOrgNow);
    ASSERT_TRUE(approved && *approved);
    sync_copy(second, owner);
  }
  grant_admin(owner, joiner, ask);
}

inline proto::PolicyDocument with_min_days(proto::PolicyDocument d, std::uint32_t days) {
  d.retention.min_days = days;
  return d;
}

}  // namespace vantrel::api::business::parties
