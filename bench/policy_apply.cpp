// Organisation policy on a member's device and for the administrators, each beside its floor
// measured in the same run:
// - applying a bundle with two administrator approvals and a 64 KiB document (its logo) to a
//   state holding the previous version, beside one XChaCha20-Poly1305 open of the same
//   plaintext, three hybrid signature checks (the owner's and two approvals) and one hybrid
//   signature (the receipt);
// - the compliance report of 1,000 members with 3 devices each, beside 3,000 bare hybrid
//   signature checks of the same receipts;
// - the summary of a document with every summary row set, beside writing the same document.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/org/compliance_report.hpp"
#include "vantrel/crypto/org/policy_apply.hpp"
#include "vantrel/crypto/org/policy_summary.hpp"
#include "vantrel/crypto/org/sealed_records.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace {

using namespace vantrel;

// A fixed clock: the benchmarks pass it as the current time and the other times are offsets from
// it, so results do not depend on the day of the run.
constexpr std::uint64_t kNow = 1'800'000'000;

// Made anew in each process and kept for its whole life by keys(), so pointers and references to a
// member stay valid.
struct Keys {
  crypto::IdentityKey owner = crypto::generate_identity_key().value();
  crypto::IdentityKey admin_a = crypto::generate_identity_key().value();
  crypto::IdentityKey admin_b = crypto::generate_identity_key().value();
  crypto::IdentityKey device = crypto::generate_identity_key().value();
};
const Keys& keys() {
  static const Keys k;
  return k;
}

// The state before the update: version 4 applied 100 seconds before kNow, with an empty document.
// The bundle built below carries version 5, the next step up.
proto::OrgPolicyState held_state() {
  proto::OrgIdentity id;
  id.name = "Example Ltd";
  id.owner_key = keys().owner.public_key();
  id.admin_keys = {keys().admin_a.public_key(), keys().admin_b.public_key()};
  // The id is the hash of the owner key, so the key has to be set first.
  id.org_id = crypto::blake3_hash(id.owner_key.bytes);
  id.policy_key.bytes.fill(0x5A);
  proto::DeviceId device;
  device.fill(0x11);
  proto::OrgPolicyState s = proto::policy_state_new(std::move(id), device, kNow - 100);
  proto::AppliedPolicy a;
  a.version = 4;
  a.issued_at = kNow - 100;
  // The digest is taken from the default document that this record holds; a change to the document
  // here must come before this line.
  a.digest = crypto::policy_part_digest(a.document).value();
  s.applied = std::move(a);
  // Agrees with the applied version, so the state has seen nothing newer than what it holds.
  s.newest_seen = 4;
  return s;
}

// A protected change (minimum retention) and a 64 KiB logo.
proto::PolicyDocument large_document() {
  proto::PolicyDocument d;
  // The held document leaves this at its default, so applying this one really changes the
  // retention.
  d.retention.min_days = 30;
  d.appearance.company_logo =
      proto::BoundedBytes<proto::kCompanyLogoMax>::from(proto::Bytes(proto::kCompanyLogoMax, 0x42))
          .value();
  return d;
}

// The first two members feed the real application; the rest are the same content taken apart, so
// that the floor can repeat each cryptographic step on its own. The state is initialised with the
// struct, and the builder then reads its org id and policy key.
struct ApplyInputs {
  proto::OrgPolicyState state = held_state();
  proto::PolicyBundle bundle;
  proto::WipedBytes plaintext;  // the sealed content, for the floor
  proto::WipedBytes signing_bytes;
  proto::Bytes approval_message;
  proto::HybridSignature owner_signature;
  proto::HybridSignature approval_signature;
};

const ApplyInputs& apply_inputs() {
  static const ApplyInputs in = [] {
    ApplyInputs x;
    const proto::PolicyDocument doc = large_document();
    proto::PolicyBundleBody body;
    body.org_id = x.state.identity.org_id;
    body.version = 5;
    body.issued_at = kNow;
    body.document = doc;
    // Both approvals cover the same org id, version and document, and they must be in the body
    // before the signing bytes are taken and the owner signs. The version is written out as 5 here
    // and again in the approval message, so the two have to change together.
    for (const auto* k : {&keys().admin_a, &keys().admin_b}) {
      (void)body.approvals.push(crypto::sign_policy_approval(*k, body.org_id, 5, doc).value());
    }
    // Taken before the body is moved into the signing call on the next line.
    x.signing_bytes = crypto::policy_bundle_signing_bytes(body).value();
    auto signed_bundle = crypto::sign_policy_bundle(keys().owner, std::move(body)).value();
    x.owner_signature = *signed_bundle.signature;
    // The loop above pushes admin_a first, so item 0 is admin_a's signature, and the floor checks
    // it against admin_keys[0], which is the same key.
    x.approval_signature = *signed_bundle.body.approvals.items()[0].signature;
    // The floor uses only the length of this encoding, as the byte count of an iteration.
    x.plaintext = proto::encode_signed_policy_bundle(signed_bundle,
                                                     proto::policy_bundle_level(signed_bundle.body))
                      .value();
    x.bundle =
        crypto::seal_policy_bundle(x.state.identity.policy_key.view(), signed_bundle).value();
    const auto digest = crypto::policy_part_digest(doc).value();
    // The approval statement is rebuilt by hand in the order label, org id, version, document
    // digest, because the floor calls the bare signature check, which needs the message itself. If
    // these bytes differed from what the administrators signed, the check would fail and the floor
    // would report an error.
    proto::BufferSink sink(x.approval_message);
    sink.put(proto::as_bytes(proto::kPolicyApprovalSigningLabel));
    sink.put(x.state.identity.org_id);
    (void)proto::put_varint(sink, std::uint64_t{5});
    sink.put(digest);
    return x;
  }();
  return in;
}

void BM_ApplyBundleTwoApprovals64KiB(benchmark::State& state) {
  const ApplyInputs& in = apply_inputs();
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from a new copy at version 4. Applied again to the same state, version
    // 5 would no longer be a step up. The copy is made while the timer is paused.
    proto::OrgPolicyState s = in.state;
    state.ResumeTiming();
    auto r = crypto::apply_policy_bundle(s, in.bundle, keys().device, kNow);
    if (!r) state.SkipWithError("the bundle did not apply");
    benchmark::DoNotOptimize(r);
  }
  // The floor reports the same plaintext length, so the two throughputs compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.plaintext.size()));
}
BENCHMARK(BM_ApplyBundleTwoApprovals64KiB)->Unit(benchmark::kMicrosecond);

void BM_ApplyFloorOpenThreeVerifiesOneSign(benchmark::State& state) {
  const ApplyInputs& in = apply_inputs();
  // The associated data is bound to the kind, org id and version of the bundle, and the open fails
  // if any of them differs from the sealing. It is built once, so its cost is outside the floor.
  const auto ad =
      proto::sealed_org_ad(proto::SealedOrgKind::PolicyBundle, in.bundle.org_id, in.bundle.version);
  const auto& id = in.state.identity;
  // Only stands for a short message to sign; its content does not matter to the timing.
  proto::Bytes receipt(40, 0x01);
  for (auto _ : state) {
    auto opened =
        crypto::aead_open(id.policy_key.view(), in.bundle.nonce, ad, in.bundle.ciphertext.view());
    auto a = crypto::verify_hybrid_signature(id.owner_key, in.signing_bytes, in.owner_signature);
    // The first approval is checked twice in place of one check for each administrator; a check
    // costs the same for either key.
    auto b = crypto::verify_hybrid_signature(id.admin_keys[0], in.approval_message,
                                             in.approval_signature);
    auto c = crypto::verify_hybrid_signature(id.admin_keys[0], in.approval_message,
                                             in.approval_signature);
    auto sig = crypto::sign_hybrid(keys().device, receipt);
    // A failed step may return early and make the floor look too fast, so any failure marks the
    // benchmark as an error.
    if (!opened || !a || !b || !c || !sig) state.SkipWithError("the floor failed");
    benchmark::DoNotOptimize(opened);
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.plaintext.size()));
}
BENCHMARK(BM_ApplyFloorOpenThreeVerifiesOneSign)->Unit(benchmark::kMicrosecond);

// The receipts are in the order of the members and, within a member, of the devices. The floor
// relies on this when it pairs a receipt with its signer by index.
struct ReportInputs {
  proto::OrgId org_id{};
  std::vector<crypto::ComplianceMember> members;
  std::vector<proto::PolicyReceiptEntry> receipts;
};

const ReportInputs& report_inputs() {
  static const ReportInputs in = [] {
    ReportInputs x;
    x.org_id.fill(0x0A);
    // A few device keys serve every device: the check costs the same for each.
    std::vector<crypto::IdentityKey> device_keys;
    for (int i = 0; i < 8; ++i) device_keys.push_back(crypto::generate_identity_key().value());
    // Runs on across the members, from 0 to 2999, so no two devices share an id. It is written
    // big-endian into the last four bytes: 2999 is 0x0BB7, which puts 0x0B in id[14] and 0xB7 in
    // id[15].
    std::uint32_t n = 0;
    for (int m = 0; m < 1000; ++m) {
      crypto::ComplianceMember member;
      member.user_id = fmt::format("member-{}", m);
      // The numbers run down while the members run up: member 0 has m999 and member 999 has m0, so
      // the list is not already in address order.
      member.address = fmt::format("m{}@example.org", 999 - m);
      for (int d = 0; d < 3; ++d, ++n) {
        proto::DeviceId id{};
        id[12] = static_cast<std::uint8_t>(n >> 24);
        id[13] = static_cast<std::uint8_t>(n >> 16);
        id[14] = static_cast<std::uint8_t>(n >> 8);
        id[15] = static_cast<std::uint8_t>(n);
        // The eight keys are dealt out in turn: member 0 gets keys 0, 1 and 2, and member 2 gets
        // 6, 7 and 0.
        const auto& key = device_keys[n % device_keys.size()];
        member.devices.push_back(
            {proto::DeviceKind::Desktop, proto::Platform::Linux, id, key.public_key()});
        // Signed with the key just listed for this device and for version 7, the version the
        // report is asked about; another version or key here would leave the device out of the
        // current ones.
        const auto r = crypto::write_policy_receipt(key, x.org_id, 7, id).value();
        x.receipts.push_back({id, 7, r.signature, kNow - 60});
      }
      x.members.push_back(std::move(member));
    }
    return x;
  }();
  return in;
}

void BM_ComplianceReport1000x3(benchmark::State& state) {
  const ReportInputs& in = report_inputs();
  const proto::PolicyDocument doc;
  for (auto _ : state) {
    auto r =
        crypto::build_compliance_report({in.org_id, 7, &doc, {}, in.members, in.receipts, kNow});
    // 1,000 members with 3 devices each. One rejected or unmatched receipt lowers the count and
    // marks the run as an error.
    if (r.summary.current != 3000) state.SkipWithError("not every device is current");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ComplianceReport1000x3)->Unit(benchmark::kMillisecond);

void BM_ComplianceFloor3000Verifies(benchmark::State& state) {
  const ReportInputs& in = report_inputs();
  // The receipt statements, built once: the floor is the signature checks alone.
  std::vector<proto::Bytes> messages;
  // Pointers into the static inputs, which do not change once built, so they hold for the whole
  // benchmark.
  std::vector<const proto::HybridPublicKey*> signers;
  for (const auto& m : in.members) {
    for (const auto& d : m.devices) {
      proto::Bytes msg;
      // The receipt statement again, in the order label, org id, version, device id, with the same
      // version 7 that the receipts were signed for.
      proto::BufferSink sink(msg);
      sink.put(proto::as_bytes(proto::kPolicyReceiptSigningLabel));
      sink.put(in.org_id);
      (void)proto::put_varint(sink, std::uint64_t{7});
      sink.put(d.device_id);
      messages.push_back(std::move(msg));
      signers.push_back(&d.public_key);
    }
  }
  for (auto _ : state) {
    std::size_t ok = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Message, signer and receipt share the index i because the loops above walk members and
      // devices in the order in which the receipts were made.
      if (crypto::verify_hybrid_signature(*signers[i], messages[i], in.receipts[i].signature)) ++ok;
    }
    if (ok != 3000) state.SkipWithError("a receipt did not verify");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ComplianceFloor3000Verifies)->Unit(benchmark::kMillisecond);

proto::AddressText addr(const std::string& s) { return proto::AddressText::copy(s).value(); }

// Every summary row that can be set at once (the domain list excludes the blocked contacts row,
// the enforced offsite copy the member destinations row).
proto::PolicyDocument every_row_document() {
  proto::PolicyDocument d;
  // The same text as the viewer passed to policy_summary below. It is added to the hold list, so
  // the rows that depend on the viewer being listed apply.
  const std::string viewer = "ann-bo-cy";
  d.retention.max_days = 400;
  d.retention.min_days = 30;
  d.retention.trash_days = 14;
  std::vector<proto::AddressText> hold;
  // With the viewer added after the loop the list has 201 entries, and it is used three times: for
  // the legal hold, the archive scope and the sponsors.
  for (int i = 0; i < 200; ++i) hold.push_back(addr(fmt::format("member-{}-x-y", i)));
  hold.push_back(addr(viewer));
  d.retention.legal_hold = proto::AddressList::from(hold).value();
  d.archive.enabled = true;
  d.archive.keep_days = 365;
  d.archive.scope = proto::ListedAccounts{proto::AddressList::from(hold).value()};
  d.security.app_lock = true;
  d.security.app_lock_type = proto::AppLockType::PasswordOnly;
  d.security.max_auto_lock_minutes = 15;
  d.security.wipe_after_failed_unlocks = 10;
  d.security.block_screenshots = true;
  d.security.allowed_device_kinds =
      proto::BoundedList<proto::DeviceKind, proto::kPolicyEnumListMax>::from(
          {proto::DeviceKind::Desktop, proto::DeviceKind::Phone, proto::DeviceKind::Tablet})
          .value();
  d.security.max_devices_per_user = 3;
  d.security.min_app_version = proto::AppVersion{1, 2, 3};
  d.content.blocked_types =
      proto::BoundedList<proto::AttachmentClass, proto::kPolicyEnumListMax>::from(
          {proto::AttachmentClass::Executable, proto::AttachmentClass::Script,
           proto::AttachmentClass::MacroOffice})
          .value();
  d.content.max_attachment_bytes = 25'000'000;
  d.content.content_disarm = proto::ContentDisarm::Always;
  d.content.threat_intel = proto::PolicyToggle::On;
  d.content.export_allowed = false;
  d.content.print = false;
  d.content.hide_if_forwarded_default = true;
  proto::DomainContacts domains;
  std::vector<proto::BoundedString<proto::kDomainMaxLen>> names;
  for (int i = 0; i < 20; ++i)
    names.push_back(
        proto::BoundedString<proto::kDomainMaxLen>::copy(fmt::format("partner{}.example", i))
            .value());
  domains.domains = decltype(domains.domains)::from(names).value();
  d.contacts.external = domains;
  d.contacts.discovery_off =
      proto::BoundedList<proto::DiscoveryMethod, proto::kPolicyEnumListMax>::from(
          {proto::DiscoveryMethod::Nearby, proto::DiscoveryMethod::HandleLookup})
          .value();
  d.sponsored.may_sponsor = proto::ListedSponsors{proto::AddressList::from(hold).value()};
  d.sponsored.monthly_budget_cents = 10'000;
  d.appearance.company_theme =
      proto::BoundedBytes<proto::kCompanyThemeMax>::from(proto::Bytes(1'000, 1)).value();
  d.appearance.company_logo =
      proto::BoundedBytes<proto::kCompanyLogoMax>::from(proto::Bytes(1'000, 2)).value();
  d.appearance.allow_member_theme = false;
  proto::OffsitePolicy offsite;
  offsite.destination = proto::S3Destination{};
  offsite.settings.encrypt = true;
  offsite.settings.delete_local_after_days = 30;
  d.offsite.enforced = offsite;
  return d;
}

// The 34 rows belong to this exact document. A change to the rows of the summary, or to the fields
// set above, has to be matched in this number, or the benchmark reports an error.
void BM_PolicySummaryEveryRow(benchmark::State& state) {
  const proto::PolicyDocument d = every_row_document();
  for (auto _ : state) {
    auto rows = crypto::policy_summary(d, "ann-bo-cy");
    if (rows.size() != 34) state.SkipWithError("a row is missing");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_PolicySummaryEveryRow)->Unit(benchmark::kMicrosecond);

void BM_PolicySummaryFloorWriteDocument(benchmark::State& state) {
  const proto::PolicyDocument d = every_row_document();
  for (auto _ : state) {
    // A new buffer for each iteration, so its growth is part of the floor.
    proto::Bytes out;
    proto::BufferSink sink(out);
    auto r = proto::write_policy_document(sink, d, proto::SchemaLevel::L11);
    if (!r) state.SkipWithError("the document did not write");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PolicySummaryFloorWriteDocument)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
