// Seeds of the organisation records: the business state row and the organisation record in their
// default form at each schema level, the default policy document at each level, after the byte by
// which the target picks its reader; and real sealed records, their plaintexts and an enrolment
// link for fuzz-org-sealed-records.
#include <algorithm>

#include "corpora.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/enroll_link.hpp"
#include "vantrel/crypto/org/org_directory.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/org_anchor.hpp"
#include "vantrel/proto/org/org_record.hpp"
#include "vantrel/proto/org/org_rekey.hpp"
#include "vantrel/proto/org/org_secret.hpp"
#include "vantrel/proto/org/policy_document.hpp"

namespace vantrel::fuzz_seeds {

namespace {

// Every seed made here is the pick byte followed by the encoded bytes, so a one-byte pick of 2 and
// a 10-byte record give an 11-byte seed. The error type is a template parameter because the crypto
// and proto encoders report different ones. The dereference after the check relies on
// Corpora::fail not returning.
template <class E>
void add_bytes(Corpora& c, const std::string& target, const std::string& name,
               const std::expected<Bytes, E>& bytes, std::uint8_t pick) {
  if (!bytes) Corpora::fail(target, name);
  Bytes seed = {pick};
  seed.insert(seed.end(), bytes->begin(), bytes->end());
  c.add(target, name, seed);
}

// Real sealed records: a signed and sealed policy bundle (default document, and one with a send
// limit), a signed and sealed directory, and an enrolment link, from a random stream of their own
// (so the seeds of the targets written after these stay as they are).
void sealed_record_seeds(Corpora& c) {
  // The first byte of each seed in this corpus names its form: 0 a sealed bundle, 1 a signed
  // bundle in plain, 2 a sealed directory, 3 a signed directory in plain, 4 the text of an
  // enrolment link. The numbers must stay in step with the target's own selection.
  const std::string t = "fuzz-org-sealed-records";
  // This must be in place before the first key is generated. Draws come from one stream in call
  // order, so a new draw added early in the function changes the bytes of whatever draws after it.
  crypto::DeterministicRandomSource source(0x5F);
  crypto::ScopedRandomSource scoped(source);
  auto owner = crypto::generate_identity_key();
  if (!owner) Corpora::fail(t, "owner key");
  crypto::Key32 key;
  // The enrolment link below carries the same fill byte as its shared_key, so the link and the
  // records sealed here belong to one organisation. Change both together.
  std::fill(key.writable().begin(), key.writable().end(), 0x3B);
  // The organisation ID is the hash of the owner's public key, not a free value, which ties the
  // bundles, the directory and the link to the key that signs them.
  const proto::OrgId org = crypto::blake3_hash(owner->public_key().bytes);

  // Pass 0 keeps the default document and pass 1 sets the send limit. The numbers in the seed
  // names are fixed text; the level really used comes from policy_bundle_level, so a change there
  // does not rename the seeds.
  for (int with_limit = 0; with_limit < 2; ++with_limit) {
    const std::string name = with_limit ? "bundle-11" : "bundle-8";
    proto::PolicyBundleBody body;
    body.org_id = org;
    body.version = 3;
    body.issued_at = 1'700'000'000;
    if (with_limit) body.document.sending.max_sends_per_minute = 30;
    // The body is moved away here, so the level below is read from signed_bundle->body and not
    // from the local.
    auto signed_bundle = crypto::sign_policy_bundle(*owner, std::move(body));
    if (!signed_bundle) Corpora::fail(t, name);
    auto plain = proto::encode_signed_policy_bundle(
        *signed_bundle, proto::policy_bundle_level(signed_bundle->body));
    if (!plain) Corpora::fail(t, name);
    // The encoder's result was checked just above, so it is copied into an expected that holds a
    // value only to fit add_bytes; its failure branch cannot run for this call.
    add_bytes(c, t, name + "-plain",
              std::expected<Bytes, proto::ProtoError>(Bytes(plain->begin(), plain->end())), 1);
    // Sealing starts from the same signed bundle as the plain seed, so the two seeds of a pass
    // carry the same content in two forms.
    auto sealed = crypto::seal_policy_bundle(key, *signed_bundle);
    if (!sealed) Corpora::fail(t, name);
    add_bytes(c, t, name + "-sealed", crypto::policy_bundle_build(*sealed), 0);
  }

  proto::OrgDirectory dir;
  dir.org_id = org;
  dir.version = 2;
  dir.issued_at = 1'700'000'000;
  dir.org_name = proto::BoundedString<proto::kDirectoryOrgNameMax>::copy("Example Ltd").value();
  (void)dir.domains.push(
      proto::BoundedString<proto::kDirectoryDomainMax>::copy("example.com").value());
  (void)dir.entries.push(proto::DirectoryEntry{
      proto::BoundedString<proto::kDirectoryMailAddressMax>::copy("alice@example.com").value(),
      proto::BoundedString<proto::kDirectoryUserAddressMax>::copy("alice.7k2m-9qpr-x4td").value(),
      proto::BoundedString<proto::kDirectoryDisplayNameMax>::copy("Alice").value()});
  auto signed_dir = crypto::sign_org_directory(*owner, std::move(dir));
  if (!signed_dir) Corpora::fail(t, "directory");
  auto dir_plain = proto::encode_signed_org_directory(*signed_dir);
  if (!dir_plain) Corpora::fail(t, "directory");
  add_bytes(c, t, "directory-plain",
            std::expected<Bytes, proto::ProtoError>(Bytes(dir_plain->begin(), dir_plain->end())),
            3);
  auto dir_sealed = crypto::seal_org_directory(key, *signed_dir);
  if (!dir_sealed) Corpora::fail(t, "directory");
  add_bytes(c, t, "directory-sealed", proto::encode_sealed_org_record(*dir_sealed), 2);

  proto::EnrollLink link;
  link.org_id = org;
  link.shared_key.bytes.fill(0x3B);
  link.policy_url =
      proto::BoundedString<proto::kEnrollPolicyUrlMax>::copy("https://policy.example.com/v1")
          .value();
  // A constant instead of the clock keeps the link's bytes the same from run to run.
  link.expires_at = 1'700'000'000;
  auto text = crypto::enroll_link_build(link);
  if (!text) Corpora::fail(t, "enroll-link");
  Bytes seed = {4};
  seed.insert(seed.end(), text->begin(), text->end());
  c.add(t, "enroll-link", seed);
}

// Works for types whose storage is a member `bytes` with fill(). OrgId has fill() itself, and the
// two seeds of OrgSecret nest one level deeper, so those are filled directly.
template <class T>
T filled(std::uint8_t v) {
  T out;
  out.bytes.fill(v);
  return out;
}

}  // namespace

// Nothing here is signed or drawn at random: keys and signatures are repeated bytes, which makes
// the seeds reproducible. The high half of a fill byte tells the record (A anchor, B rekey, C
// slot, D secret) and the low half the field, so a field can be found in a dump. The braced number
// in each call also follows the record, from 0 for the anchor to 3 for the secret.
void org_key_seeds(Corpora& c) {
  using namespace proto;
  const std::string t = "fuzz-org-key-records";
  OrgId org;
  org.fill(0x0C);
  const auto name = BoundedString<kAnchorOrgNameMax>::copy("Example Ltd").value();

  c.add_versioned(t, "anchor-default", SignedOrgAnchor{}, {0});
  SignedOrgAnchor anchor;
  anchor.signer_key = filled<HybridPublicKey>(0xA1);
  anchor.body.org_id = org;
  anchor.body.anchor_version = 3;
  anchor.body.issued_at = 1'700'000'000;
  anchor.body.org_name = name;
  anchor.body.signing_key = filled<HybridPublicKey>(0xA2);
  anchor.body.admin_keys = BoundedList<HybridPublicKey, kAnchorAdminKeysMax>::from(
                               {filled<HybridPublicKey>(0xA3), filled<HybridPublicKey>(0xA4)})
                               .value();
  anchor.signature = filled<HybridSignature>(0xA5);
  c.add_versioned(t, "anchor", anchor, {0});

  c.add_versioned(t, "rekey-default", SignedRekey{}, {1});
  SignedRekey rekey;
  rekey.signer_key = filled<HybridPublicKey>(0xB1);
  rekey.body.proposal.org_id = org;
  rekey.body.proposal.epoch = 2;
  rekey.body.proposal.signing_key = filled<HybridPublicKey>(0xB2);
  rekey.body.proposal.admin_keys =
      BoundedList<HybridPublicKey, kRekeyAdminKeysMax>::from({filled<HybridPublicKey>(0xB3)})
          .value();
  rekey.body.proposal.shared_key_commit.fill(0xB4);
  rekey.body.proposal.second_key_commit.fill(0xB5);
  rekey.body.issued_at = 1'700'000'000;
  rekey.body.org_name = BoundedString<kRekeyOrgNameMax>::copy("Example Ltd").value();
  rekey.body.anchor_version = 3;
  // The approval carries key 0xB3, the one admin key the proposal lists, so approver and admin
  // list agree. The anchor_version of 3 likewise matches the anchor built above.
  rekey.body.approvals =
      BoundedList<RekeyApproval, kRekeyApprovalsMax>::from(
          {RekeyApproval{filled<HybridPublicKey>(0xB3), filled<HybridSignature>(0xB6)}})
          .value();
  rekey.signature = filled<HybridSignature>(0xB7);
  c.add_versioned(t, "rekey", rekey, {1});

  MemberRekeySlot slot;
  slot.key_id = 7;
  slot.ephemeral_key = filled<X25519PublicKey>(0xC1);
  slot.kem_ciphertext = filled<KemCiphertext>(0xC2);
  slot.nonce.fill(0xC3);
  slot.ciphertext = BoundedBytes<kRekeySlotCiphertextMax>::copy(Bytes(48, 0xC4)).value();
  c.add_versioned(t, "slot", slot, {2});

  OrgSecret secret;
  secret.org_seed.bytes.bytes.fill(0xD1);
  secret.signing_seed.bytes.bytes.fill(0xD2);
  secret.shared_key.bytes.fill(0xD3);
  secret.sponsorship_key.bytes.fill(0xD4);
  secret.second_key.bytes.fill(0xD5);
  c.add_versioned(t, "secret", secret, {3});
}

void org_seeds(Corpora& c) {
  sealed_record_seeds(c);
  const std::string t = "fuzz-org-records";
  // Walking the schema's own list means a level added to it gets its three seeds without a change
  // here. The level's number ends each name and keeps names apart: a level with value 8 gives
  // "business-state-8".
  for (proto::SchemaLevel level : proto::kSchemaRetryOrder) {
    const std::string at = "-" + std::to_string(static_cast<int>(level));
    add_bytes(c, t, "business-state" + at,
              proto::encode_versioned_at(proto::BusinessState{}, level), 0);
    add_bytes(c, t, "org-record" + at, proto::encode_versioned_at(proto::OrgRecord{}, level), 1);
    add_bytes(c, t, "policy-document" + at, proto::encode_at_level(proto::PolicyDocument{}, level),
              2);
  }
}

}  // namespace vantrel::fuzz_seeds
