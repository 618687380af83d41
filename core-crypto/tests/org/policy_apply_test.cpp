/*
 * Builds signed and sealed policy bundles with real keys, feeds them to the apply, announce,
 * confirm and receipt functions, and checks both the result and the state left behind. The helpers
 * start from one deterministic state, so a bundle or approval made in one call matches a state
 * made in another. Table cases run through run_apply_cases, which hands successes to
 * expect_applied and compares the encoded state before and after a refusal. The later tests call
 * the functions directly for effects that a table row can't show, such as newest_seen and
 * confirmed_at moving separately, or the exact bytes a signature covers.
 */
#include "vantrel/crypto/org/policy_apply.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::crypto {
namespace {
namespace policy_apply_tests {

using proto::OrgPolicyState;
using proto::PolicyApproval;
using proto::PolicyDocument;

// Passed in as the current time, so no result depends on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;
// Lies between the fresh state's kNow - 10'000 and kNow, which leaves room for bundles issued just
// before, with and after the held one.
constexpr std::uint64_t kHeldIssuedAt = kNow - 5'000;

// Keys are slow to make: one set for the whole file.
struct Keys {
  IdentityKey owner = generate_identity_key().value();
  IdentityKey admin_a = generate_identity_key().value();
  IdentityKey admin_b = generate_identity_key().value();
  // In neither owner_key nor admin_keys: its approvals are correctly signed but must not count.
  IdentityKey unlisted = generate_identity_key().value();
  IdentityKey device = generate_identity_key().value();
  // Serves as the wrong key when a receipt signed by `device` is verified.
  IdentityKey other_device = generate_identity_key().value();
};
// The static is built on the first call and then shared. It is const, so no test can disturb
// another, and pointers to its members stay valid for a BundleSpec.
const Keys& keys() {
  static const Keys k;
  return k;
}

proto::DeviceId device_id() {
  proto::DeviceId id;
  id.fill(0x11);
  return id;
}

// A state with nothing applied. Within one run each call gives the same org id, policy key and
// administrators; sealed_bundle and approval_by rely on this when they build against a fresh state
// of their own.
OrgPolicyState fresh_state() {
  proto::OrgIdentity id;
  id.name = "Example Ltd";
  id.owner_key = keys().owner.public_key();
  // Exactly two administrators, so a protected change passes only if both approvals count.
  id.admin_keys = {keys().admin_a.public_key(), keys().admin_b.public_key()};
  id.org_id = blake3_hash(id.owner_key.bytes);
  id.policy_key.bytes.fill(0x5A);
  // Earlier than kNow, so that a confirmed_at equal to kNow must come from the call under test.
  return proto::policy_state_new(std::move(id), device_id(), kNow - 10'000);
}

// The document held at version 4 (and the base of every newer one): a non-default but
// unprotected setting, so that a change of it alone needs no approvals.
PolicyDocument held_document() {
  PolicyDocument d;
  d.content.max_attachment_bytes = 10'000'000;
  return d;
}

// Writes the applied policy straight into the state instead of going through apply_policy_bundle,
// so a fault there can't spoil the starting point. The digest is computed from the document to
// keep the record consistent.
OrgPolicyState state_holding(std::uint64_t version) {
  OrgPolicyState s = fresh_state();
  proto::AppliedPolicy a;
  a.version = version;
  a.issued_at = kHeldIssuedAt;
  a.document = held_document();
  a.digest = policy_part_digest(a.document).value();
  s.applied = std::move(a);
  // Starts level with the applied version; tests that need a newer known version raise it
  // themselves.
  s.newest_seen = version;
  return s;
}

proto::OrgId org_id_of(const OrgPolicyState& s) { return s.identity.org_id; }

// The version and document are separate from those of any bundle, so a case can pair a bundle with
// approvals given for another version or another document.
PolicyApproval approval_by(const IdentityKey& key, std::uint64_t version,
                           const PolicyDocument& doc) {
  return sign_policy_approval(key, org_id_of(fresh_state()), version, doc).value();
}

// The signer is borrowed, not owned, and must outlive the call to sealed_bundle.
struct BundleSpec {
  std::uint64_t version = 5;
  std::uint64_t issued_at = kNow;
  PolicyDocument document;
  std::vector<PolicyApproval> approvals;
  const IdentityKey* signer = nullptr;  // the owner when unset
};

// Declared ahead because make_bundle calls it before its definition.
proto::PolicyBundle sealed_bundle(const BundleSpec& spec);

// A bundle signed (by the owner unless `signer` is given) and sealed with the policy key.
proto::PolicyBundle make_bundle(std::uint64_t version = 5, std::uint64_t issued_at = kNow,
                                PolicyDocument document = held_document(),
                                std::vector<PolicyApproval> approvals = {},
                                const IdentityKey* signer = nullptr) {
  // The defaults describe a bundle that applies over held version 4: version 5, issued now, with
  // the held document, so each case changes just what it tests.
  BundleSpec spec;
  spec.version = version;
  spec.issued_at = issued_at;
  spec.document = std::move(document);
  spec.approvals = std::move(approvals);
  spec.signer = signer;
  return sealed_bundle(spec);
}

// Signs first and seals the signed result, so the signature can be checked only after the seal is
// opened. The org id and policy key come from a fresh state and therefore match the state under
// test.
proto::PolicyBundle sealed_bundle(const BundleSpec& spec) {
  const OrgPolicyState s = fresh_state();
  proto::PolicyBundleBody body;
  body.org_id = s.identity.org_id;
  body.version = spec.version;
  body.issued_at = spec.issued_at;
  body.document = spec.document;
  // The spec is const, so each approval is rebuilt field by field rather than moved out.
  for (const auto& a : spec.approvals) {
    proto::PolicyApproval copy;
    copy.admin_key = a.admin_key;
    copy.version = a.version;
    copy.signature = proto::clone_hybrid_signature(a.signature);
    // A refused push would leave fewer approvals than the case describes, and the case could then
    // fail or pass for the wrong reason.
    EXPECT_TRUE(body.approvals.push(std::move(copy)));
  }
  auto signed_bundle =
      sign_policy_bundle(spec.signer ? *spec.signer : keys().owner, std::move(body)).value();
  return seal_policy_bundle(s.identity.policy_key.view(), signed_bundle).value();
}

// Flips the lowest bit of one ciphertext byte and leaves the bundle's other fields alone. The
// index is not checked, so `at` must lie inside the ciphertext.
proto::PolicyBundle flip_ciphertext(proto::PolicyBundle b, std::size_t at) {
  proto::Bytes c(b.ciphertext.view().begin(), b.ciphertext.view().end());
  c[at] ^= 1;
  b.ciphertext = proto::BoundedBytes<proto::kSealedOrgCiphertextMax>::copy(c).value();
  return b;
}

// Differs from the held document in min_days alone, a protected field, so approvals decide whether
// it applies.
PolicyDocument min_days_changed() {
  PolicyDocument d = held_document();
  d.retention.min_days = 30;
  return d;
}

// Comparing encoded bytes covers the whole stored state, including fields that a test doesn't
// name.
proto::Bytes stored(const OrgPolicyState& s) { return proto::encode_policy_state(s).value(); }

// Checks a success against a copy of the state taken before the call. A failed ASSERT here leaves
// only this helper, so the caller's loop goes on. The confirmed_at check assumes that the bundle
// is at least as new as newest_seen and that the earlier confirmation was not after kNow.
void expect_applied(const OrgPolicyState& before, const OrgPolicyState& after,
                    const std::expected<proto::PolicyReceipt, PolicyError>& r,
                    const proto::PolicyBundle& bundle, const PolicyDocument& doc) {
  ASSERT_TRUE(r) << int(r.error().code()) << " " << r.error().name;
  ASSERT_TRUE(after.applied);
  EXPECT_EQ(after.applied->version, bundle.version);
  EXPECT_EQ(after.applied->document, doc);
  EXPECT_EQ(after.applied->digest, policy_part_digest(doc).value());
  // For example, a bundle of version 7 over newest_seen 4 gives 7.
  EXPECT_EQ(after.newest_seen, std::max(before.newest_seen, bundle.version));
  EXPECT_EQ(after.confirmed_at, kNow);
  EXPECT_EQ(after.identity, before.identity);
  EXPECT_EQ(r->org_id, before.identity.org_id);
  EXPECT_EQ(r->version, bundle.version);
  EXPECT_EQ(r->device_id, device_id());
  EXPECT_TRUE(policy_receipt_verify(*r, keys().device.public_key().bytes));
}

// One row of a table. The bundle is a function, so it is built when its row runs and inside that
// row's trace. Some rows capture the test's locals by reference and must not outlive them.
struct ApplyCase {
  const char* what;
  std::uint64_t held;  // 0: nothing applied
  std::function<proto::PolicyBundle()> bundle;
  std::optional<PolicyErrorKind> want;  // none: applied
  // Looked at only when a refusal is expected; null skips the check of the error's name.
  const char* invalid_name = nullptr;
};

// Gives each case its own state, so nothing carries over between rows. An ASSERT that fails
// directly in this loop returns from the function and skips the remaining rows.
void run_apply_cases(std::span<const ApplyCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OrgPolicyState state = c.held ? state_holding(c.held) : fresh_state();
    const OrgPolicyState before = state;
    const proto::Bytes before_bytes = stored(state);
    const proto::PolicyBundle bundle = c.bundle();
    auto r = apply_policy_bundle(state, bundle, keys().device, kNow);
    if (!c.want) {
      // Reads the expected document back out of the sealed bundle, so the rows need not repeat it.
      auto content =
          open_policy_seal(before.identity.policy_key.view(), bundle, before.identity.org_id);
      ASSERT_TRUE(content);
      expect_applied(before, state, r, bundle, content->body.document);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.want);
    if (c.invalid_name) {
      EXPECT_EQ(r.error().name, c.invalid_name);
    }
    // A refusal must leave the state byte for byte as it was, whichever check refused the bundle.
    EXPECT_EQ(stored(state), before_bytes);
  }
}

// The rows pin the limits on both sides. An issue time may be up to 300 seconds ahead and may
// equal the held one. A protected change needs approvals from two different listed administrators
// for the same document, each for a version above the held one and not above the bundle's.
TEST(PolicyApplyOverHeldVersion, VersionsTimesApprovalsAndSigners) {
  const auto& k = keys();
  const PolicyDocument mind = min_days_changed();
  PolicyDocument bigger = held_document();
  bigger.content.max_attachment_bytes = 20'000'000;
  PolicyDocument invalid = held_document();
  // This document also changes min_days without approvals, so the expected Invalid shows that
  // validation is reported ahead of missing approvals.
  invalid.retention.max_days = 10;
  invalid.retention.min_days = 20;
  const ApplyCase cases[] = {
      {"same version", 4, [] { return make_bundle(4); }, PolicyErrorKind::Stale},
      {"older version", 4, [] { return make_bundle(3); }, PolicyErrorKind::Stale},
      {"issued now + 300", 4, [] { return make_bundle(5, kNow + 300); }, std::nullopt},
      {"issued now + 301", 4, [] { return make_bundle(5, kNow + 301); },
       PolicyErrorKind::IssuedInFuture},
      {"issued with the held bundle", 4, [] { return make_bundle(5, kHeldIssuedAt); },
       std::nullopt},
      {"issued a second before the held bundle", 4,
       [] { return make_bundle(5, kHeldIssuedAt - 1); }, PolicyErrorKind::Stale},
      {"unprotected change without approvals", 4, [&] { return make_bundle(5, kNow, bigger); },
       std::nullopt},
      {"min_days with one approval", 4,
       [&] { return make_bundle(5, kNow, mind, {approval_by(k.admin_a, 5, mind)}); },
       PolicyErrorKind::NotEnoughApprovals},
      {"min_days with two approvals by one key", 4,
       [&] {
         // 4 + 1 is again version 5: two approvals by one key count as one.
         return make_bundle(5, kNow, mind,
                            {approval_by(k.admin_a, 5, mind), approval_by(k.admin_a, 4 + 1, mind)});
       },
       PolicyErrorKind::NotEnoughApprovals},
      {"min_days with the owner's approval", 4,
       [&] {
         // The owner is not in admin_keys, so only admin_a counts, although the owner signs the
         // bundle itself.
         return make_bundle(5, kNow, mind,
                            {approval_by(k.owner, 5, mind), approval_by(k.admin_a, 5, mind)});
       },
       PolicyErrorKind::NotEnoughApprovals},
      {"min_days with an unlisted key", 4,
       [&] {
         return make_bundle(5, kNow, mind,
                            {approval_by(k.unlisted, 5, mind), approval_by(k.admin_b, 5, mind)});
       },
       PolicyErrorKind::NotEnoughApprovals},
      {"min_days with an approval of another document", 4,
       [&] {
         // The first approval is genuine but covers the digest of the held document, which leaves
         // one that counts.
         return make_bundle(
             5, kNow, mind,
             {approval_by(k.admin_a, 5, held_document()), approval_by(k.admin_b, 5, mind)});
       },
       PolicyErrorKind::NotEnoughApprovals},
      {"min_days with two listed administrators", 4,
       [&] {
         return make_bundle(5, kNow, mind,
                            {approval_by(k.admin_a, 5, mind), approval_by(k.admin_b, 5, mind)});
       },
       std::nullopt},
      {"approvals for 5 count for 7 over held 4", 4,
       [&] {
         // Version 5 lies above held 4 and not above 7, so approvals survive a renumbering of the
         // bundle.
         return make_bundle(7, kNow, mind,
                            {approval_by(k.admin_a, 5, mind), approval_by(k.admin_b, 5, mind)});
       },
       std::nullopt},
      {"approvals for 5 do not count over held 5", 5,
       [&] {
         // Same bundle as the row before, but 5 is not above held 5, so old approvals can't be
         // used again.
         return make_bundle(7, kNow, mind,
                            {approval_by(k.admin_a, 5, mind), approval_by(k.admin_b, 5, mind)});
       },
       PolicyErrorKind::NotEnoughApprovals},
      {"approvals for a later version do not count", 4,
       [&] {
         // 6 is above the bundle's version 5, outside the range at the other end.
         return make_bundle(5, kNow, mind,
                            {approval_by(k.admin_a, 6, mind), approval_by(k.admin_b, 6, mind)});
       },
       PolicyErrorKind::NotEnoughApprovals},
      {"signed by an administrator, not the owner", 4,
       [&] { return make_bundle(5, kNow, held_document(), {}, &k.admin_a); },
       PolicyErrorKind::BadSignature},
      {"a document validation refuses", 4, [&] { return make_bundle(5, kNow, invalid); },
       PolicyErrorKind::Invalid, "minimum retention above maximum"},
  };
  run_apply_cases(cases);
}

// With nothing applied, the first bundle is compared with a default document, so a protected field
// that differs from its default needs approvals even at version 1. Version 0 is stale because it
// is not above the starting point.
TEST(PolicyApplyFirstBundle, ProtectedFieldsAgainstTheDefaultDocument) {
  const auto& k = keys();
  PolicyDocument wipes;
  // The listed id is not this device's own, so approvals are needed for the order itself,
  // whichever device it names.
  wipes.devices.wipe =
      proto::BoundedList<proto::DeviceId, proto::kPolicyDeviceIdsMax>::from({proto::DeviceId{0x77}})
          .value();
  PolicyDocument no_user_destinations;
  no_user_destinations.offsite.users_may_configure = false;
  const ApplyCase cases[] = {
      {"version 0", 0, [] { return make_bundle(0); }, PolicyErrorKind::Stale},
      {"version 1, protected fields at default", 0, [] { return make_bundle(1); }, std::nullopt},
      {"a wipe order without approvals", 0, [&] { return make_bundle(1, kNow, wipes); },
       PolicyErrorKind::NotEnoughApprovals},
      {"a wipe order with two approvals", 0,
       [&] {
         // The approvals come in the opposite order to admin_keys, which must not matter.
         return make_bundle(1, kNow, wipes,
                            {approval_by(k.admin_b, 1, wipes), approval_by(k.admin_a, 1, wipes)});
       },
       std::nullopt},
      {"member destinations switched off", 0,
       [&] { return make_bundle(1, kNow, no_user_destinations); },
       PolicyErrorKind::NotEnoughApprovals},
  };
  run_apply_cases(cases);
}

// One state takes three refusals in a row and is compared once after them, then a good bundle is
// applied to show that the state is still usable.
TEST(PolicyApplyRefusals, ForeignTamperedAndUndecodable) {
  OrgPolicyState state = state_holding(4);
  const proto::Bytes before = stored(state);

  proto::PolicyBundle foreign = make_bundle();
  // Only the org id outside the ciphertext changes, and that alone gives Foreign.
  foreign.org_id[0] ^= 1;
  EXPECT_EQ(apply_policy_bundle(state, foreign, keys().device, kNow).error().kind,
            PolicyErrorKind::Foreign);

  proto::PolicyBundle tampered = make_bundle();
  tampered = flip_ciphertext(std::move(tampered), 10);
  EXPECT_EQ(apply_policy_bundle(state, tampered, keys().device, kNow).error().kind,
            PolicyErrorKind::OpenFailed);

  proto::Bytes bytes = policy_bundle_build(make_bundle()).value();
  // One trailing byte must be refused: the entry has to be used up exactly.
  bytes.push_back(0x00);
  EXPECT_EQ(apply_bundle_entry(state, bytes, keys().device, kNow).error().kind,
            PolicyErrorKind::Malformed);
  EXPECT_EQ(stored(state), before);

  // The same bytes without the extra one now apply, so that byte was the only cause of the
  // refusal.
  bytes.pop_back();
  auto r = apply_bundle_entry(state, bytes, keys().device, kNow);
  ASSERT_TRUE(r);
  EXPECT_EQ(state.applied->version, 5u);
}

TEST(PolicyApplyBookkeeping, ConfirmationOnlyForTheNewestKnownVersion) {
  // A newer version is already known: applying an older one does not confirm the state.
  OrgPolicyState state = state_holding(4);
  // 6 is above applied version 4 and is accepted, but it is below 9, so the device is still known
  // to be behind and confirmed_at stays.
  state.newest_seen = 9;
  const std::uint64_t confirmed = state.confirmed_at;
  ASSERT_TRUE(apply_policy_bundle(state, make_bundle(6), keys().device, kNow));
  EXPECT_EQ(state.newest_seen, 9u);
  EXPECT_EQ(state.confirmed_at, confirmed);

  // The clock never moves confirmed_at backwards.
  OrgPolicyState ahead = state_holding(4);
  ahead.confirmed_at = kNow + 50;
  ASSERT_TRUE(apply_policy_bundle(ahead, make_bundle(), keys().device, kNow));
  EXPECT_EQ(ahead.confirmed_at, kNow + 50);
}

// Noting an announcement opens the bundle and checks its signature, then raises newest_seen
// without touching the applied policy.
TEST(PolicyApplyAnnounced, NotedOnlyWhenGenuineAndNewer) {
  OrgPolicyState state = state_holding(4);
  const std::uint64_t confirmed = state.confirmed_at;

  proto::PolicyBundle tampered = make_bundle(6);
  tampered = flip_ciphertext(std::move(tampered), 0);
  const proto::Bytes before = stored(state);
  EXPECT_EQ(note_announced_bundle(state, tampered, kNow).error().kind, PolicyErrorKind::OpenFailed);
  // Sealed with the right policy key, so it opens; only the signer is wrong.
  EXPECT_EQ(
      note_announced_bundle(state, make_bundle(6, kNow, held_document(), {}, &keys().admin_a), kNow)
          .error()
          .kind,
      PolicyErrorKind::BadSignature);
  proto::PolicyBundle foreign = make_bundle(6);
  foreign.org_id[0] ^= 1;
  EXPECT_EQ(note_announced_bundle(state, foreign, kNow).error().kind, PolicyErrorKind::Foreign);
  EXPECT_EQ(stored(state), before);

  // An issue time far ahead and protected changes without approvals are the apply step's.
  ASSERT_TRUE(
      note_announced_bundle(state, make_bundle(6, kNow + 10'000, min_days_changed()), kNow));
  // newest_seen rises from 4 to 6 while version 4 stays applied, and that gap is what
  // policy_status reports as UpdatePending.
  EXPECT_EQ(state.newest_seen, 6u);
  EXPECT_EQ(state.confirmed_at, confirmed);
  EXPECT_EQ(state.applied->version, 4u);
  EXPECT_EQ(policy_status(state, kNow, proto::AppVersion{0, 1, 0}).compliance,
            PolicyCompliance::UpdatePending);

  // Not above newest_seen: nothing is opened and nothing changes.
  proto::PolicyBundle old_tampered = make_bundle();
  // Version 5 is below newest_seen 6. Success despite the damaged ciphertext proves that the
  // version is compared before anything is opened.
  old_tampered = flip_ciphertext(std::move(old_tampered), 0);
  EXPECT_TRUE(note_announced_bundle(state, old_tampered, kNow));
  EXPECT_EQ(state.newest_seen, 6u);
}

// The time of confirmation moves only if the held version is still the newest known after the
// report is taken in.
TEST(PolicyApplyAnnounced, ConfirmPolicyCurrent) {
  OrgPolicyState state = state_holding(4);
  const std::uint64_t confirmed = state.confirmed_at;
  confirm_policy_current(state, 3, kNow);  // an older version reported: held 4 is current
  EXPECT_EQ(state.newest_seen, 4u);
  EXPECT_EQ(state.confirmed_at, kNow);
  // 5 is above held 4, so newest_seen rises but the later time, kNow + 10, is not recorded.
  confirm_policy_current(state, 5, kNow + 10);
  EXPECT_EQ(state.newest_seen, 5u);
  EXPECT_EQ(state.confirmed_at, kNow);
  confirm_policy_current(state, 4, kNow + 20);  // newest_seen never falls
  EXPECT_EQ(state.newest_seen, 5u);
  EXPECT_EQ(state.confirmed_at, kNow);
  // Makes sure that the first confirmation really changed the time.
  EXPECT_NE(confirmed, kNow);
}

TEST(PolicyApplyReceipts, SignedByTheDeviceAndCheckedAgainstItsKey) {
  const OrgPolicyState none = fresh_state();
  // Nothing applied is a success without a receipt, not an error.
  EXPECT_EQ(receipt_for_applied(none, keys().device).value(), std::nullopt);

  const OrgPolicyState held = state_holding(4);
  const auto receipt = receipt_for_applied(held, keys().device).value();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->version, 4u);
  EXPECT_TRUE(policy_receipt_verify(*receipt, keys().device.public_key().bytes));
  EXPECT_EQ(policy_receipt_verify(*receipt, keys().other_device.public_key().bytes).error().kind,
            PolicyErrorKind::BadSignature);
  // The version is part of the signed statement, so changing it breaks the signature.
  proto::PolicyReceipt changed = *receipt;
  changed.version = 5;
  EXPECT_EQ(policy_receipt_verify(changed, keys().device.public_key().bytes).error().kind,
            PolicyErrorKind::BadSignature);
  proto::Bytes bad_key(keys().device.public_key().bytes.begin(),
                       keys().device.public_key().bytes.end());
  // A key of the wrong length is reported as BadKey, apart from a signature that doesn't match.
  bad_key.pop_back();
  EXPECT_EQ(policy_receipt_verify(*receipt, bad_key).error().kind, PolicyErrorKind::BadKey);

  // The statement's bytes: label, org id, varint version, device id.
  const std::string label = "vantrel/v1/policy-receipt";
  proto::Bytes message(label.begin(), label.end());
  message.insert(message.end(), held.identity.org_id.begin(), held.identity.org_id.end());
  // Version 4 is below 128 and so takes a single varint byte.
  message.push_back(0x04);
  message.insert(message.end(), held.device_id.begin(), held.device_id.end());
  EXPECT_TRUE(
      verify_policy_signature(keys().device.public_key().bytes, message, receipt->signature.bytes));
}

// Rebuilds the signed statement by hand, so a change to its label, field order or encoding fails
// here even if signing and verifying still agree with each other.
TEST(PolicyApplyApprovals, StatementBytesAndCounting) {
  const OrgPolicyState state = state_holding(4);
  const PolicyDocument doc = min_days_changed();
  const proto::Digest32 digest = policy_part_digest(doc).value();
  const PolicyApproval a = approval_by(keys().admin_a, 5, doc);
  EXPECT_EQ(a.admin_key->bytes, keys().admin_a.public_key().bytes);
  const std::string label = "vantrel/v1/policy-approval";
  proto::Bytes message(label.begin(), label.end());
  message.insert(message.end(), state.identity.org_id.begin(), state.identity.org_id.end());
  message.push_back(0x05);
  message.insert(message.end(), digest.begin(), digest.end());
  EXPECT_TRUE(verify_policy_signature(a.admin_key->bytes, message, a.signature->bytes));
  EXPECT_TRUE(verify_policy_approval(a, state.identity.org_id, digest));
  proto::OrgId other = state.identity.org_id;
  // One changed bit in the org id is enough: an approval can't be carried to another organisation.
  other[31] ^= 1;
  EXPECT_EQ(verify_policy_approval(a, other, digest).error().kind, PolicyErrorKind::BadSignature);

  const PolicyApproval b = approval_by(keys().admin_b, 5, doc);
  const std::vector<PolicyApproval> both = {a, b};
  // The arguments give the range: above 4 and up to 5, so both approvals at version 5 count.
  EXPECT_TRUE(count_policy_approvals(state, both, 4, 5, digest));
  // Above 5 and up to 9 shuts out version 5, although the state passed in still holds 4.
  EXPECT_EQ(count_policy_approvals(state, both, 5, 9, digest).error().kind,
            PolicyErrorKind::NotEnoughApprovals);
  EXPECT_EQ(count_policy_approvals(state, {}, 4, 5, digest).error().kind,
            PolicyErrorKind::NotEnoughApprovals);
}

}  // namespace policy_apply_tests
}  // namespace
}  // namespace vantrel::crypto
