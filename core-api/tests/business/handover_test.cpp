// An administrator's organisation handed from one device to another, each device's keys held by
// its own software TPM (two swtpm instances on 127.0.0.1): the request key is made where it stays,
// the grant is sealed to it and opened only there, and every mismatch is refused before the new
// device's state changes.

#include "vantrel/api/business/handover.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "vantrel/api/business/org_creation.hpp"
#include "vantrel/platform/org_admin_keys.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/store_fixture.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::api::business {
namespace {
namespace handover_tests {

using proto::ErrorKind;

constexpr std::uint64_t kAt = 1'800'000'000;

proto::UserAddress owner() {
  return proto::parse_user_address(vantrel::testing::kOwnerUser).value();
}

// One device: its TPM and the folder its key blobs are kept in.
struct TpmDevice {
  std::filesystem::path dir = store::testing::make_temp_dir();
  std::unique_ptr<platform::TpmChip> chip;
  proto::BusinessState state;

  explicit TpmDevice(const vantrel::testing::Swtpm& tpm)
      : chip(std::make_unique<platform::TpmChip>(tpm.tcti(), dir / "chip-keys")) {}
  ~TpmDevice() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // The same TPM with its key folder lost.
  void lose_keys() {
    std::error_code ec;
    std::filesystem::remove_all(dir / "chip-keys", ec);
  }
};

TEST(OrgHandoverKeys, TheGrantOpensOnlyWhereTheRequestKeyLivesAndInstallsTheSameOrganisation) {
  VANTREL_SWTPM(tpm_a);
  VANTREL_SWTPM(tpm_b);
  TpmDevice a(tpm_a);
  TpmDevice b(tpm_b);
  ASSERT_TRUE(create_org(a.state, *a.chip, "Example Ltd", "example.com", owner(), kAt));

  auto request = request_org_handover(b.state, *b.chip, std::nullopt, kAt + 1);
  ASSERT_TRUE(request) << proto::error_kind_name(request.error());
  EXPECT_TRUE(request->key_name.view().starts_with("org-"));
  EXPECT_EQ(request->key_name.view().size(), 28u);
  // Asked again while the key is there: the same key, the new time.
  auto again = request_org_handover(b.state, *b.chip, *request, kAt + 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key_name, request->key_name);
  EXPECT_EQ(again->public_key, request->public_key);
  EXPECT_EQ(again->requested_at, kAt + 2);

  auto grant = grant_org_handover(a.state, *a.chip, *again, kAt + 3);
  ASSERT_TRUE(grant) << proto::error_kind_name(grant.error());
  // As it travels in the synced own state.
  auto carried = proto::handover_grant_from_bytes(proto::handover_grant_to_bytes(*grant).value());
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, *grant);

  // The sibling's TPM cannot open it; the requesting device can.
  EXPECT_EQ(accept_org_handover(a.state, *a.chip, *again, *carried, owner()).error(),
            ErrorKind::AlreadyInitialized);
  ASSERT_TRUE(accept_org_handover(b.state, *b.chip, *again, *carried, owner()));
  const auto& installed = std::get<proto::AdminState>(*b.state.org);
  const auto& original = std::get<proto::AdminState>(*a.state.org);
  EXPECT_EQ(installed.org, original.org);
  EXPECT_EQ(installed.user_id, original.user_id);
  EXPECT_EQ(installed.chip_key_name, again->key_name);
  auto theirs = platform::admin_device_keys(b.state, *b.chip);
  auto ours = platform::admin_device_keys(a.state, *a.chip);
  ASSERT_TRUE(theirs) << proto::error_kind_name(theirs.error());
  ASSERT_TRUE(ours);
  EXPECT_EQ(theirs->secret, ours->secret);
  EXPECT_EQ(theirs->own.public_key(), ours->own.public_key());
  // The new device's envelopes open with its own TPM only.
  EXPECT_FALSE(platform::admin_device_keys(b.state, *a.chip));

  EXPECT_EQ(request_org_handover(b.state, *b.chip, *again, kAt + 4).error(),
            ErrorKind::AlreadyInitialized);
}

TEST(OrgHandoverKeys, MismatchesAreRefusedAndNothingIsInstalled) {
  VANTREL_SWTPM(tpm_a);
  VANTREL_SWTPM(tpm_b);
  TpmDevice a(tpm_a);
  TpmDevice b(tpm_b);
  ASSERT_TRUE(create_org(a.state, *a.chip, "Example Ltd", "example.com", owner(), kAt));
  const auto request = request_org_handover(b.state, *b.chip, std::nullopt, kAt).value();
  const auto other_request = request_org_handover(b.state, *b.chip, std::nullopt, kAt).value();
  ASSERT_NE(other_request.key_name, request.key_name);
  const auto grant = grant_org_handover(a.state, *a.chip, request, kAt).value();

  struct Case {
    const char* what;
    std::function<KindResult<void>()> run;
    ErrorKind expected;
  };
  const auto accept = [&](const proto::HandoverRequest& r, proto::HandoverGrant g,
                          const proto::UserAddress& user) {
    return [&b, r, g = std::move(g), user] {
      return accept_org_handover(b.state, *b.chip, r, g, user);
    };
  };
  auto damaged = grant;
  damaged.sealed[2].ciphertext[10] ^= 0x01;
  auto swapped = grant;
  std::swap(swapped.sealed[0], swapped.sealed[1]);
  const Case cases[] = {
      {"a grant for another user",
       accept(request, grant, proto::parse_user_address(vantrel::testing::kMemberUser).value()),
       ErrorKind::VerificationFailed},
      {"a grant sealed to another request's key", accept(other_request, grant, owner()),
       ErrorKind::VerificationFailed},
      {"a damaged record", accept(request, damaged, owner()), ErrorKind::VerificationFailed},
      {"items out of order", accept(request, swapped, owner()), ErrorKind::VerificationFailed},
      {"a grant from a device that is no administrator",
       [&] {
         proto::BusinessState member;
         member.org = proto::MemberState{};
         auto granted = grant_org_handover(member, *a.chip, request, kAt);
         if (!granted) return KindResult<void>(std::unexpect, granted.error());
         return KindResult<void>{};
       },
       ErrorKind::NotAdmin},
  };
  for (const auto& c : cases) {
    auto result = c.run();
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what;
    EXPECT_FALSE(b.state.org) << c.what;
  }

  // The request's key lost from the key store: the grant cannot be opened, and asking again makes
  // a new key.
  b.lose_keys();
  EXPECT_EQ(accept_org_handover(b.state, *b.chip, request, grant, owner()).error(),
            ErrorKind::HardwareUnavailable);
  auto renewed = request_org_handover(b.state, *b.chip, request, kAt + 5);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->key_name, request.key_name);
  EXPECT_NE(renewed->public_key, request.public_key);
  EXPECT_FALSE(b.state.org);
}

}  // namespace handover_tests
}  // namespace
}  // namespace vantrel::api::business
