/*
 * Checks the typed load, read, save and write functions of the app-state rows on a store made by
 * the fixture. put_raw plants bytes without going through the typed code and raw fetches them
 * back, so a test can store what no writer would produce and see that a failed call left the row
 * alone. The rules that many rows share run over the table from row_cases: the value of an absent
 * row, the refusal of an unknown version and the size bound. The other tests take rows with rules
 * of their own, such as the policy address, the business state and the checked policy. A malformed
 * row is reported with the label of its row.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "records/records_fixture.hpp"
#include "vantrel/api/records/app_state_rows.hpp"
#include "vantrel/crypto/org/org_record.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/policy_states.hpp"
#include "vantrel/testing/store_faults.hpp"

namespace vantrel::api::records {
namespace {

using store::testing::bytes_of;
using testing::is_malformed;
using testing::RecordStoreTest;

using Store = store::Store;
using ErrorOrNothing = std::optional<store::StoreError>;

// Reduces a result to its error, so that readers with different value types fit one function
// signature in the table. An empty answer means that the read succeeded.
template <class T>
ErrorOrNothing error_of(const StoreResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A document check that lets everything pass, so that a policy row read with it can fail on its
// encoding but not on the content of its document.
std::expected<void, crypto::PolicyError> accept_every_document(const proto::PolicyDocument&) {
  return {};
}

// One row of the table that the general tests loop over. An entry that leaves out version_one gets
// the default payload below.
struct RowCase {
  RowSpec spec;
  // Answers whether the load of an absent row is the row's nothing-stored value.
  std::function<bool(Store&)> absent_is_default;
  // The typed reader's error, if any.
  std::function<ErrorOrNothing(Store&)> read;
  // A stored payload whose version byte is 1.
  Bytes version_one{0x01, 0x00};
};

// False for an error as well as for a different value, so a malformed row never counts as the
// row's default.
template <class T>
bool loads_as(const StoreResult<T>& r, const T& expected) {
  return r.has_value() && *r == expected;
}

// The general tests cover just the rows listed here; a new row needs an entry to come under them.
std::vector<RowCase> row_cases() {
  // The filters row needs a sample of its own, because the two-byte default does not have the
  // layout of its payload.
  const Bytes filters_v1{0xF1, 0x46, 0x52, 0x32, 0x01, 0x00};
  return {
      {kGroupsRow, [](Store& s) { return loads_as(load_groups_row(s), proto::ContactGroups{}); },
       [](Store& s) { return error_of(read_groups_row(s)); }},
      {kOrgPinsRow,
       [](Store& s) {
         // Two layers are checked: the result has to be a success and the optional inside it has
         // to be empty. An error would fail the first check, a stored value the second.
         auto r = read_org_pins_row(s);
         return r.has_value() && !r->has_value();
       },
       [](Store& s) { return error_of(read_org_pins_row(s)); }, Bytes{0x02, 0x00, 0x00}},
      {kOwnReachRow, [](Store& s) { return loads_as(load_own_reach_row(s), proto::OwnReach{}); },
       [](Store& s) { return error_of(read_own_reach_row(s)); }},
      {kPolicyRow,
       [](Store& s) {
         auto r = read_policy_row(s, accept_every_document);
         return r.has_value() && !r->has_value();
       },
       [](Store& s) { return error_of(read_policy_row(s, accept_every_document)); }},
      {kFamilyRow, [](Store& s) { return loads_as(load_family_row(s), proto::FamilyState{}); },
       [](Store& s) { return error_of(read_family_row(s)); }},
      {kBusinessRow,
       [](Store& s) {
         // The loaded value is itself optional, so the expected one is spelled out as an empty
         // optional and not as a default state.
         return loads_as(load_business_row(s), std::optional<proto::BusinessState>{});
       },
       [](Store& s) { return error_of(read_business_row(s)); }},
      {kSponsorRow, [](Store& s) { return loads_as(load_sponsor_row(s), proto::SponsorState{}); },
       [](Store& s) { return error_of(read_sponsor_row(s)); }},
      {kSsoRow, [](Store& s) { return loads_as(load_sso_or_default(s), proto::SsoGateState{}); },
       [](Store& s) { return error_of(read_sso_row(s)); }},
      {kArchiveProofRow,
       [](Store& s) {
         return loads_as(load_archive_proof(s), std::optional<proto::ArchiveProof>{});
       },
       [](Store& s) { return error_of(read_archive_proof_row(s)); }},
      {kPlanRow, [](Store& s) { return loads_as(load_plan_or_default(s), proto::PlanState{}); },
       [](Store& s) { return error_of(read_plan_row(s)); }},
      {kContactExchangeRow,
       [](Store& s) { return loads_as(load_contact_exchange_row(s), proto::ContactExchange{}); },
       [](Store& s) { return error_of(read_contact_exchange_row(s)); }},
      {kFiltersRow, [](Store& s) { return loads_as(load_filters_row(s), proto::MailFilters{}); },
       [](Store& s) { return error_of(read_filters_row(s)); }, filters_v1},
      {kKeyMaintenanceRow,
       [](Store& s) { return loads_as(load_key_maintenance(s), proto::KeyMaintenance{}); },
       [](Store& s) { return error_of(read_key_maintenance_row(s)); }},
      {kCredentialsRow,
       [](Store& s) {
         auto r = read_credentials_row(s);
         return r.has_value() && !r->has_value();
       },
       [](Store& s) { return error_of(read_credentials_row(s)); }},
      {kIdentityRow,
       [](Store& s) { return loads_as(load_identity_row(s), proto::IdentityRecord{}); },
       [](Store& s) { return error_of(read_identity_row(s)); }},
      {kSignaturesRow,
       [](Store& s) { return loads_as(load_signatures_row(s), proto::SignatureSet{}); },
       [](Store& s) { return error_of(read_signatures_row(s)); }},
  };
}

class AppStateRowsTest : public RecordStoreTest {};

TEST_F(AppStateRowsTest, EveryRowAbsentReadsItsNothingStoredValue) {
  for (const auto& c : row_cases()) {
    SCOPED_TRACE(std::string(c.spec.label));
    EXPECT_TRUE(c.absent_is_default(st()));
    // An absent row is no error for the strict reader either.
    EXPECT_EQ(c.read(st()), std::nullopt);
  }
}

TEST_F(AppStateRowsTest, EveryRowWithVersionOneIsMalformedWithItsLabel) {
  for (const auto& c : row_cases()) {
    SCOPED_TRACE(std::string(c.spec.label));
    put_raw(c.spec.byte, c.version_one);
    const auto e = c.read(st());
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(is_malformed(*e, c.spec.label)) << testing::describe(*e);
    // The loader has to show the damage too. If it fell back to its default, an unreadable row
    // would look like one that was never written.
    EXPECT_FALSE(c.absent_is_default(st()));
    // The row stays as it was.
    EXPECT_EQ(raw(c.spec.byte), c.version_one);
  }
}

TEST_F(AppStateRowsTest, OneByteOverTheBoundIsRefusedUnreadAndTheBoundIsDecoded) {
  for (const auto& c : row_cases()) {
    // Rows without a bound have no limit to test here.
    if (!c.spec.bound) continue;
    SCOPED_TRACE(std::string(c.spec.label));
    // For the plan row, with its bound of 8,192, this stores 8,193 zero bytes and then 8,192. The
    // second payload replaces the first.
    for (const std::size_t size : {*c.spec.bound + 1, *c.spec.bound}) {
      put_raw(c.spec.byte, Bytes(size, 0x00));
      int calls = 0;
      // The callback stands in for the decoder and always refuses, so both sizes end in the same
      // malformed error. What tells them apart is the call count: 0 above the bound, where the
      // payload must not reach a decoder, and 1 at the bound.
      auto framed = read_bounded_row(st(), c.spec, [&](std::span<std::uint8_t> b) {
        ++calls;
        EXPECT_EQ(b.size(), size);
        return false;
      });
      ASSERT_FALSE(framed.has_value());
      EXPECT_TRUE(is_malformed(framed.error(), c.spec.label));
      EXPECT_EQ(calls, size == *c.spec.bound ? 1 : 0);
      // The row's real reader refuses both sizes as well, since zero bytes are not a valid payload
      // for these rows.
      const auto e = c.read(st());
      ASSERT_TRUE(e.has_value());
      EXPECT_TRUE(is_malformed(*e, c.spec.label));
    }
  }
}

TEST_F(AppStateRowsTest, BoundsOfTheTable) {
  // The numbers are written out and not taken from the specs, so changing a bound in the table
  // fails here until it is changed on purpose in both places.
  const std::vector<std::pair<RowSpec, std::size_t>> bounds = {
      {kCredentialsRow, 512},    {kIdentityRow, 131'072}, {kSignaturesRow, 458'752},
      {kFamilyRow, 16'384},      {kSsoRow, 4'096},        {kPlanRow, 8'192},
      {kBusinessRow, 1'048'576}, {kSponsorRow, 8'388'608}};
  // The bound is optional, and an empty one equals no number, so a row that lost its bound fails
  // too.
  for (const auto& [spec, bound] : bounds) EXPECT_EQ(spec.bound, bound) << spec.label;
}

TEST_F(AppStateRowsTest, PolicyUrlRowReadsAbsentUnusableOrText) {
  EXPECT_EQ(read_policy_url_row(st())->state, PolicyUrlRead::State::Absent);
  struct Case {
    Bytes stored;
    PolicyUrlRead::State state;
  };
  // The prefix has 27 characters, so 229 more make exactly 256, the longest address here that
  // still reads as text; the first case stores 257 bytes.
  const std::string url256 = "https://policy.example.org/" + std::string(256 - 27, 'a');
  // The two-byte case is not UTF-8: 0xC3 opens a two-byte character and 0x28 cannot continue it.
  // The empty payload counts as text, which keeps a stored empty address apart from an absent row.
  const std::vector<Case> cases = {
      {Bytes(257, 'a'), PolicyUrlRead::State::Unusable},
      {Bytes{0xC3, 0x28}, PolicyUrlRead::State::Unusable},
      {Bytes(url256.begin(), url256.end()), PolicyUrlRead::State::Text},
      {Bytes{}, PolicyUrlRead::State::Text},
  };
  for (const auto& c : cases) {
    put_raw(kPolicyUrlRow.byte, c.stored);
    auto read = read_policy_url_row(st());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->state, c.state);
    if (c.state == PolicyUrlRead::State::Text) {
      EXPECT_EQ(read->text, std::string(c.stored.begin(), c.stored.end()));
      EXPECT_EQ(load_policy_address_row(st()).value(), std::optional<std::string>(read->text));
    } else {
      // An unusable address loads as a success without a value, not as an error.
      EXPECT_EQ(load_policy_address_row(st()).value(), std::nullopt);
    }
  }
}

TEST_F(AppStateRowsTest, RawRowsReadBackByteForByte) {
  for (const std::uint8_t row :
       {kRulePackRow.byte, kInviteAnswersRow, kContactNotesRow, kFollowUpsRow}) {
    EXPECT_EQ(read_raw_row(st(), row).value(), std::nullopt);
    // The length depends on the row number, so a payload read from the wrong row would already
    // differ in size.
    Bytes payload(1000 + row, 0);
    // Steps of 7 pass through all 256 byte values before they repeat; index 37, for instance,
    // gives 259 - 256 = 3. A byte that is lost, moved or altered on the way therefore shows.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
    put_raw(row, payload);
    EXPECT_EQ(read_raw_row(st(), row).value(), payload);
  }
  put_raw(kFollowUpsRow, Bytes{});
  // An empty payload is a stored row and reads as empty bytes, where an absent row reads as no
  // value at all.
  EXPECT_EQ(read_raw_row(st(), kFollowUpsRow).value(), Bytes{});
}

TEST_F(AppStateRowsTest, FirstWriteMakesAnItemAndItsBucketSecondWriteReusesThem) {
  // Counting has to start before the first write, or the bucket save expected from that write
  // would be missed.
  vantrel::testing::count_bucket_saves(st().connection);
  const auto items = st().item_count();
  proto::SsoGateState sso;
  sso.admin_sign_in_required = true;
  ASSERT_TRUE(write_sso_row(st(), sso).has_value());
  EXPECT_EQ(st().item_count(), items + 1);
  EXPECT_EQ(vantrel::testing::bucket_saves(st().connection), 1);
  // Keeps the item that the first write made, to compare with the one the row points to after the
  // second.
  const auto first = store::store_get_row(st(), mail::kAppStateTable, row_id_of(kSsoRow));
  ASSERT_TRUE(first.has_value() && first->has_value());

  // The second state differs from the first, so reading it back proves that the write took place
  // and was not skipped.
  sso.admin_sign_in_required = false;
  sso.sso_id = proto::Id16{1, 2, 3};
  ASSERT_TRUE(write_sso_row(st(), sso).has_value());
  // Neither count moves on the second write: the row's item takes the new payload in place and its
  // bucket is not saved again.
  EXPECT_EQ(st().item_count(), items + 1);
  EXPECT_EQ(vantrel::testing::bucket_saves(st().connection), 1);
  const auto second = store::store_get_row(st(), mail::kAppStateTable, row_id_of(kSsoRow));
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->item, (*first)->item);
  EXPECT_EQ(load_sso_or_default(st()).value(), sso);
}

TEST_F(AppStateRowsTest, PayloadOverTheStoreLimitIsTooLargeAndTheRowStays) {
  put_raw(kFollowUpsRow, bytes_of("kept"));
  // One byte above the largest payload that the store takes.
  const Bytes huge(store::kMaxPayload + 1, 0x5A);
  auto put = mail::put_app_state(st(), mail::app_state_row(kFollowUpsRow), huge);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().kind, store::StoreError::Kind::TooLarge);
  // The size is refused before the old payload is touched, so a caller that gets TooLarge still
  // has its previous row.
  EXPECT_EQ(raw(kFollowUpsRow), bytes_of("kept"));

  // An absent row: the same refusal, and neither a row nor an item is made.
  const auto items = st().item_count();
  auto fresh = mail::put_app_state(st(), mail::app_state_row(kSsoRow.byte), huge);
  ASSERT_FALSE(fresh.has_value());
  EXPECT_EQ(fresh.error().kind, store::StoreError::Kind::TooLarge);
  EXPECT_FALSE(read_raw_row(st(), kSsoRow.byte).value().has_value());
  // An item made before the refusal would stay behind with no row pointing to it, and this count
  // would show it.
  EXPECT_EQ(st().item_count(), items);
}

TEST_F(AppStateRowsTest, EncodeFailureLeavesTheOldRow) {
  proto::ContactGroups groups;
  groups.groups.push_back({1, "friends", {"bob@example.org"}});
  groups.number = 1;
  // A good row has to be stored first; without it the test could not tell an untouched row from
  // one that was never written.
  ASSERT_TRUE(save_groups_row(st(), groups).has_value());
  const auto before = raw(kGroupsRow.byte);

  proto::ContactGroups bad = groups;
  bad.groups[0].name = std::string("\xC3\x28", 2);  // not UTF-8: cannot be written
  auto saved = save_groups_row(st(), bad);
  ASSERT_FALSE(saved.has_value());
  // A value that cannot be encoded is reported in the same way as stored bytes that cannot be
  // decoded, as malformed with the row's label.
  EXPECT_TRUE(is_malformed(saved.error(), "groups"));
  // Encoding has to finish before the store is touched, so a failure midway cannot leave a partial
  // row.
  EXPECT_EQ(raw(kGroupsRow.byte), before);
  EXPECT_EQ(load_groups_row(st()).value(), groups);
}

TEST_F(AppStateRowsTest, OrgPinsRoundTripBehindTheirFormatByte) {
  mail::OrgPins pins;
  pins.domains["example.org"].since = 1'700'000'000;
  pins.addresses["ann@example.org"].binding.user = "ann.1234-5678-9012";
  pins.addresses["ann@example.org"].last_seen = 1'700'000'100;
  ASSERT_TRUE(save_org_pins_row(st(), pins).has_value());
  ASSERT_TRUE(raw(kOrgPinsRow.byte).has_value());
  // 0x01 is the format byte this row is written with, which is why its sample in row_cases begins
  // with 0x02: a sample starting with 0x01 would not be refused for its format.
  EXPECT_EQ(raw(kOrgPinsRow.byte)->at(0), 0x01);
  EXPECT_EQ(read_org_pins_row(st()).value(), pins);
}

// The business row holds a state only when it passes the state's checks, the organisation
// record's policy document among them: any other state is refused as malformed when it is saved,
// and the stored one stays and reads back.
TEST_F(AppStateRowsTest, BusinessRowHoldsOnlyAStateThatPassesItsChecks) {
  // The id is derived from the root key before craft runs, so the state is valid until craft
  // changes it and a refusal comes from that change alone.
  auto admin = [](auto craft) {
    proto::OrgRecord org = vantrel::testing::sample_org_record();
    org.org_id = crypto::org_id_of(org.root_key);
    proto::AdminState a = vantrel::testing::sample_admin_state(std::move(org));
    craft(a);
    return proto::BusinessState{std::move(a)};
  };
  auto member = [](auto craft) {
    proto::MemberState m = vantrel::testing::sample_member_state(true);
    craft(m);
    return proto::BusinessState{std::move(m)};
  };
  const struct {
    const char* name;
    proto::BusinessState state;
    bool reads;
  } cases[] = {
      {"no organisation", proto::BusinessState{}, true},
      {"admin", admin([](proto::AdminState&) {}), true},
      {"member", member([](proto::MemberState&) {}), true},
      {"admin whose policy the policy code refuses", admin([](proto::AdminState& a) {
         // The value 2 is one that the policy code refuses. It counts only while a policy is set:
         // the next case stores the same value with policy version 0 and is accepted.
         a.org.policy.document.security.wipe_after_failed_unlocks = 2;
       }),
       false},
      {"the same document with no policy set", admin([](proto::AdminState& a) {
         a.org.policy.version = 0;
         a.org.policy.document.security.wipe_after_failed_unlocks = 2;
       }),
       true},
      {"admin record whose id is not its root key's",
       admin([](proto::AdminState& a) { a.org.org_id[0] ^= 1; }), false},
      {"member address not canonical", member([](proto::MemberState& m) {
         m.membership.address = vantrel::testing::mail_text("cat@Example.com");
       }),
       false},
      {"member invited by nobody",
       member([](proto::MemberState& m) { m.membership.invited_by = {}; }), false},
  };
  // The state that the row should hold, carried from case to case. The refused policy in the
  // fourth case leaves the member state of the third; the fifth replaces it, and the last three
  // refusals all read that fifth state back.
  std::optional<proto::BusinessState> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = raw(kBusinessRow.byte);
    auto saved = save_business_row(st(), c.state);
    if (c.reads) {
      ASSERT_TRUE(saved.has_value());
      held = c.state;
    } else {
      ASSERT_FALSE(saved.has_value());
      EXPECT_TRUE(is_malformed(saved.error(), "business"));
      EXPECT_EQ(raw(kBusinessRow.byte), before);
    }
    auto read = read_business_row(st());
    ASSERT_TRUE(read.has_value());
    // The first case matters here: a saved state without an organisation reads back as a stored
    // state, while held starts out as no state at all.
    EXPECT_EQ(*read, held);
  }
}

TEST_F(AppStateRowsTest, PolicyRowReadsTheCheckedStateOrMalformed) {
  proto::PolicyDocument document;
  document.retention.min_days = 30;
  proto::OrgPolicyState state = vantrel::testing::applied_policy_state(document, " Example Ltd ");
  // This save takes bytes that are already encoded and does not check the document, unlike the
  // business row; the check comes with the read. The last part of the test depends on that to
  // store a document that is then refused.
  ASSERT_TRUE(save_policy_row(st(), proto::encode_policy_state(state).value()).has_value());

  auto read = read_policy_row(st(), accept_every_document);
  ASSERT_TRUE(read.has_value() && read->has_value());
  proto::OrgPolicyState expected = state;
  // The name was stored with a space on each side and reads back trimmed, so the expected state
  // differs from the saved one in this field.
  expected.identity.name = "Example Ltd";
  EXPECT_EQ(**read, expected);

  // A document the policy code refuses makes the row unusable; the row stays.
  const auto before = raw(kPolicyRow.byte);
  // The bytes stay the same and just the check changes, which shows that a row that decodes well
  // is still refused for its document.
  const crypto::PolicyDocumentCheck refuse =
      [](const proto::PolicyDocument&) -> std::expected<void, crypto::PolicyError> {
    return std::unexpected(crypto::PolicyError::invalid("retention days"));
  };
  auto refused = read_policy_row(st(), refuse);
  ASSERT_FALSE(refused.has_value());
  // The reason given by the check does not come through; the caller sees a malformed row with its
  // label.
  EXPECT_TRUE(is_malformed(refused.error(), "policy"));
  EXPECT_EQ(raw(kPolicyRow.byte), before);

  // The session's read validates the document with the policy code's own checks.
  EXPECT_EQ(read_policy_row(st()).value(), std::optional(expected));
  // Refused by the policy code's own checks, which the reader applies when it is given no check,
  // so this read fails without a refusing callback.
  document.security.wipe_after_failed_unlocks = 2;
  state = vantrel::testing::applied_policy_state(document);
  ASSERT_TRUE(save_policy_row(st(), proto::encode_policy_state(state).value()).has_value());
  const auto invalid = raw(kPolicyRow.byte);
  auto unusable = read_policy_row(st());
  ASSERT_FALSE(unusable.has_value());
  EXPECT_TRUE(is_malformed(unusable.error(), "policy"));
  // A refused read must not clear or rewrite the row.
  EXPECT_EQ(raw(kPolicyRow.byte), invalid);
}

// Each record gets at least one field that differs from its default, so a loader that answered
// with the nothing-stored value would fail the comparison.
TEST_F(AppStateRowsTest, RecordsRoundTrip) {
  proto::KeyMaintenance km;
  km.kt_audit_position = 42;
  km.last_audit_at = 1'700'000'000;
  ASSERT_TRUE(save_key_maintenance(st(), km).has_value());
  EXPECT_EQ(load_key_maintenance(st()).value(), km);

  proto::MailFilters filters;
  proto::FilterRule rule;
  rule.id = 3;
  rule.name = "news";
  rule.from = "news@example.org";
  filters.rules.push_back(rule);
  filters.next_rule_id = 3;
  ASSERT_TRUE(save_filters_row(st(), filters).has_value());
  EXPECT_EQ(load_filters_row(st()).value(), filters);

  proto::IdentityRecord identity;
  identity.display_name = "Alice";
  ASSERT_TRUE(save_identity_row(st(), identity).has_value());
  EXPECT_EQ(load_identity_row(st()).value(), identity);

  proto::PlanState plan;
  plan.has_account = true;
  ASSERT_TRUE(write_plan_row(st(), plan).has_value());
  EXPECT_EQ(load_plan_or_default(st()).value(), plan);
}

}  // namespace
}  // namespace vantrel::api::records
