/*
 * Plays the server side of a key directory: it keeps a sorted map of leaves for each published
 * epoch and answers lookups with signed, hash-linked proofs. Values are staged first, then
 * publish() turns them into versions, writes their leaves into a copy of the last tree and signs
 * the new root; lookup_proof() later replays a search over the stored tree of the epoch asked for.
 * Account versions, trees and epoch statements grow together and are not rewritten, so old epochs
 * stay answerable. Nonces and tree positions are derived again on demand from the prover's keys.
 * The fault switches bend single steps, so that a proof is wrong in one chosen way.
 */
#include "vantrel/testing/kt_prover.hpp"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/crypto/directory/kt_tree.hpp"
#include "vantrel/crypto/identity/account_delete.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"

namespace vantrel::testing {

namespace {

using crypto::Digest32;
using proto::KtTreeLabel;
using proto::KtTreeNode;
using Leaves = std::map<Digest32, Digest32>;
using It = Leaves::const_iterator;

KtTreeLabel full_label(const Digest32& bytes) { return KtTreeLabel{proto::kKtLabelBits, bytes}; }

// The tree's hashes, written here from their definitions over plain BLAKE3 rather than taken
// from the verifier, so that a fault in the verifier's hashing cannot hide in both sides.
Digest32 akd_hash(std::initializer_list<proto::ByteView> parts) {
  // The prefix goes in front of the parts of each hash, so these digests stay apart from plain
  // BLAKE3 digests of the same parts.
  static constexpr std::string_view kPrefix = "vantrel/v1/kt-akd";
  std::vector<proto::ByteView> all{proto::as_bytes(kPrefix)};
  all.insert(all.end(), parts.begin(), parts.end());
  return crypto::blake3_hash_parts(std::span<const proto::ByteView>(all));
}

std::array<std::uint8_t, 8> big_endian(std::uint64_t v) {
  std::array<std::uint8_t, 8> out{};
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = v & 0xFF;
  return out;
}

// A label enters a parent as its bit count (4 bytes, big-endian) and then its 32 bytes.
std::array<std::uint8_t, 36> label_bytes(const KtTreeLabel& label) {
  std::array<std::uint8_t, 36> out{};
  out[0] = static_cast<std::uint8_t>(label.bits >> 24 & 0xFF);
  out[1] = static_cast<std::uint8_t>(label.bits >> 16 & 0xFF);
  out[2] = static_cast<std::uint8_t>(label.bits >> 8 & 0xFF);
  out[3] = static_cast<std::uint8_t>(label.bits & 0xFF);
  std::copy(label.bytes.begin(), label.bytes.end(), out.begin() + 4);
  return out;
}

Digest32 parent_value(const KtTreeNode& left, const KtTreeNode& right) {
  // The label arrays are temporaries that the views only point at; they live until this full
  // expression ends, which covers the hash call. Storing the views for later use would leave them
  // dangling.
  return akd_hash({left.value, label_bytes(left.label), right.value, label_bytes(right.label)});
}

// Stands in for a side of the root without leaves; its value is the hash of the prefix alone.
KtTreeNode empty_node() { return KtTreeNode{{}, akd_hash({})}; }

Digest32 leaf_value(proto::ByteView value, std::uint64_t epoch, const Digest32& nonce) {
  // The inner hash binds the value to its nonce, and the outer one adds the epoch, so a change in
  // any of the three gives another leaf.
  return akd_hash({akd_hash({value, nonce}), big_endian(epoch)});
}

Digest32 vrf_input(proto::ByteView label, std::uint64_t version) {
  const std::array<std::uint8_t, 1> fresh = {0};
  return akd_hash({label, fresh, big_endian(version)});
}

// The first leaf of [lo, hi) whose label has bit `bit` set (the range is sorted).
It split_at(It lo, It hi, unsigned bit) {
  // Needs every label in the range to agree on the bits before `bit`: only then does the map's
  // order put the leaves with a clear bit first. Returns hi when none has it set.
  return std::partition_point(
      lo, hi, [&](const auto& e) { return !crypto::kt_label_bit(full_label(e.first), bit); });
}

unsigned range_prefix(It lo, It hi) {
  // In a sorted range the first and last labels differ earliest, so what they share is shared by
  // all labels between them. The range must not be empty.
  return crypto::kt_common_prefix_bits(full_label(lo->first), full_label(std::prev(hi)->first));
}

// The node over a non-empty range of leaves that share a prefix below the root.
KtTreeNode build(It lo, It hi) {
  // A lone leaf keeps its full label however high it hangs, so chains of one-child nodes never
  // arise.
  if (std::next(lo) == hi) return KtTreeNode{full_label(lo->first), lo->second};
  const unsigned bits = range_prefix(lo, hi);
  // Keys are distinct and `bits` is the first position where the outer two differ, so both halves
  // are non-empty and the recursion ends. With leaves starting 0x10, 0x14 and 0x40 the shared
  // prefix is 1 bit and the split leaves {0x10, 0x14} and {0x40}; the first pair then shares 5
  // bits.
  const It mid = split_at(lo, hi, bits);
  const KtTreeNode left = build(lo, mid);
  const KtTreeNode right = build(mid, hi);
  return KtTreeNode{crypto::kt_label_prefix(full_label(lo->first), bits),
                    parent_value(left, right)};
}

KtTreeNode side_node(It lo, It hi) { return lo == hi ? empty_node() : build(lo, hi); }

Digest32 tree_root(const Leaves& leaves) {
  // The root splits at bit 0 even when all leaves fall on one side, unlike the nodes below it,
  // which split where their labels first differ. That is why only here a side can be empty.
  const It mid = split_at(leaves.begin(), leaves.end(), 0);
  return parent_value(side_node(leaves.begin(), mid), side_node(mid, leaves.end()));
}

// The node where the search for `target` ends (its leaf, or the first node off its path) and
// the siblings from there up to the root.
std::pair<KtTreeNode, proto::KtPath> search_path(const Leaves& leaves, const KtTreeLabel& target) {
  std::vector<KtTreeNode> siblings;  // top-down
  It lo = leaves.begin(), hi = leaves.end();
  const It root_mid = split_at(lo, hi, 0);
  if (crypto::kt_label_bit(target, 0)) {
    siblings.push_back(side_node(lo, root_mid));
    lo = root_mid;
  } else {
    siblings.push_back(side_node(root_mid, hi));
    hi = root_mid;
  }
  // Stays the answer when the target's side of the root holds no leaves.
  KtTreeNode end = empty_node();
  while (lo != hi) {
    // The last leaf ends the search whether or not it is the target; the caller can tell by its
    // label.
    if (std::next(lo) == hi) {
      end = build(lo, hi);
      break;
    }
    const unsigned bits = range_prefix(lo, hi);
    // The target parts from this range before the range itself branches, so no leaf below can
    // match and the whole node proves the absence.
    if (crypto::kt_common_prefix_bits(full_label(lo->first), target) < bits) {
      end = build(lo, hi);
      break;
    }
    const It mid = split_at(lo, hi, bits);
    if (crypto::kt_label_bit(target, bits)) {
      siblings.push_back(build(lo, mid));
      lo = mid;
    } else {
      siblings.push_back(build(mid, hi));
      hi = mid;
    }
  }
  // Collected from the root down, but a path is handed out from the bottom up.
  std::reverse(siblings.begin(), siblings.end());
  return {end, *proto::KtPath::from(std::move(siblings))};
}

std::array<std::uint8_t, 64> seeds_of(std::uint8_t seed) {
  std::array<std::uint8_t, 64> s{};
  s.fill(seed);
  // The marker byte keeps the signer's seed bytes different from the VRF's even when both are
  // given the same number.
  s[0] = 0x4b;  // 'K'
  return s;
}

std::array<std::uint8_t, 32> vrf_seed_of(std::uint8_t seed) {
  std::array<std::uint8_t, 32> s{};
  s.fill(seed);
  s[0] = 0x56;  // 'V'
  return s;
}

}  // namespace

KtProver::KtProver(std::uint8_t signer_seed, std::uint8_t vrf_seed)
    : signer_(crypto::identity_key_from_seeds(seeds_of(signer_seed))),
      vrf_(crypto::VrfSecretKey::from_seed(vrf_seed_of(vrf_seed))) {
  // Fixed by the signer seed, so a prover built again from the same seeds derives the same nonces;
  // a seed of 1 fills the key with 0xc2.
  commitment_key_.fill(static_cast<std::uint8_t>(signer_seed ^ 0xc3));
}

crypto::KtVerifierKeys KtProver::verifier_keys() const {
  // Before the first publish() the keys come with a default-constructed epoch.
  return crypto::KtVerifierKeys{{signer_.public_key(), vrf_.public_key()},
                                statements_.empty() ? proto::KtEpoch{} : statements_.back()};
}

proto::EnvironmentAnswer KtProver::environment(std::string name) const {
  proto::EnvironmentAnswer env;
  env.kt_enabled = 1;
  env.name = *decltype(env.name)::from(std::move(name));
  env.kt_key = signer_.public_key();
  env.vrf_key = vrf_.public_key().bytes;
  if (!statements_.empty()) env.epoch_statement = statements_.back();
  return env;
}

proto::KtKeyAnswer KtProver::key_answer() const {
  return proto::KtKeyAnswer{signer_.public_key(), vrf_.public_key().bytes};
}

void KtProver::set_value(const std::string& address, const proto::KtValue& value) {
  proto::KtValue committed = value;
  if (faults_.wrong_value) {
    // The bit is flipped before staging, so tree and proof agree with each other on a digest the
    // caller did not give. Tombstones pass unchanged.
    if (auto* keys = std::get_if<proto::KtKeysValue>(&committed)) keys->identity_digest[0] ^= 0x01;
  }
  set_raw_value(address, proto::kt_value_bytes(committed));
}

void KtProver::set_raw_value(const std::string& address, proto::Bytes value) {
  // Nothing reaches the tree until publish(). Several values staged for one address keep their
  // order and become successive versions of the same epoch.
  staged_[address].push_back(std::move(value));
}

crypto::VrfOutput KtProver::vrf_output(const std::string& address, std::uint64_t version) const {
  const Digest32 input = vrf_input(proto::as_bytes(address), version);
  return *crypto::vrf_proof_to_hash(*crypto::vrf_prove(vrf_, input));
}

Digest32 KtProver::nonce(const std::string& address, std::uint64_t version) const {
  // Keyed over the same input as the VRF, so each version has its own nonce and lookup_proof() can
  // recompute it instead of storing it.
  return crypto::blake3_keyed_hash(commitment_key_, vrf_input(proto::as_bytes(address), version));
}

proto::HybridSignature KtProver::sign(const proto::Bytes& bytes) const {
  return *crypto::sign_hybrid(signer_, bytes);
}

proto::KtEpoch KtProver::sign_epoch(std::uint64_t epoch, const Digest32& root) const {
  proto::KtEpoch s;
  s.epoch = epoch;
  s.root = root;
  s.stamp = 1000 + epoch;
  // The signing bytes cover epoch, root and stamp, so all three must be set first. The stamp
  // follows from the epoch alone: epoch 1 gets 1001.
  s.signature = sign(*proto::kt_epoch_signing_bytes(s.epoch, s.root, s.stamp));
  return s;
}

proto::KtEpoch KtProver::publish() {
  // Epochs count from 1, so epoch e lives at index e - 1 of both trees_ and statements_.
  // Publishing with nothing staged still adds an epoch, with an unchanged root.
  const std::uint64_t e = statements_.size() + 1;
  Leaves leaves = trees_.empty() ? Leaves{} : trees_.back();
  for (auto& [address, values] : staged_) {
    auto& versions = accounts_[address];
    for (auto& value : values) {
      const std::uint64_t v = versions.size() + 1;
      // Only the epoch hashed into the leaf and shown in the proof moves ahead; the real one is
      // kept beside it for choosing versions. Epoch 3 would claim 4.
      const std::uint64_t claimed = faults_.future_epoch ? e + 1 : e;
      const Digest32 n = nonce(address, v);
      // Hashed before the next line moves the value away. Leaves of earlier versions stay in the
      // tree.
      leaves[crypto::kt_leaf_label(vrf_output(address, v)).bytes] = leaf_value(value, claimed, n);
      versions.push_back(Version{std::move(value), e, claimed});
    }
  }
  staged_.clear();
  // Must come before the leaves are moved into trees_.
  const Digest32 root = tree_root(leaves);
  trees_.push_back(std::move(leaves));
  statements_.push_back(sign_epoch(e, root));
  return statements_.back();
}

std::optional<proto::Bytes> KtProver::lookup_proof(const std::string& address,
                                                   std::optional<std::uint64_t> at) const {
  std::uint64_t e = at.value_or(epoch());
  if (faults_.older_epoch && e > 1) --e;
  // No proof exists before the first epoch or past the latest one.
  if (e == 0 || e > trees_.size()) return std::nullopt;
  const auto account = accounts_.find(address);
  if (account == accounts_.end()) return std::nullopt;
  std::uint64_t version = 0;
  // Versions are appended in epoch order, so the count of those published by epoch e is also the
  // newest version's number. Versions from epochs 1, 3 and 3 give 1 at e = 2 and 3 at e = 3.
  for (const Version& v : account->second) version += v.epoch <= e ? 1 : 0;
  if (faults_.stale_version && version > 1) --version;
  if (version == 0) return std::nullopt;
  const Leaves& leaves = trees_[e - 1];
  const Version& committed = account->second[version - 1];

  // The changed address goes into the two VRF proofs only; nonce and paths still use the real one,
  // so the proofs no longer belong to the positions shown.
  const std::string vrf_address = faults_.other_label ? address + ".other" : address;
  const proto::ByteView label = proto::as_bytes(vrf_address);
  proto::KtLookupProof proof;
  proof.version = version;
  proof.published_epoch = committed.claimed_epoch;
  proof.value = *decltype(proof.value)::from(committed.value);
  proof.nonce = nonce(address, version);
  proof.existence_vrf = *crypto::vrf_prove(vrf_, vrf_input(label, version));
  // The end node is dropped here because it is the version's own leaf, which value, nonce and
  // published epoch determine.
  proof.existence_path =
      search_path(leaves, crypto::kt_leaf_label(vrf_output(address, version))).second;
  proof.freshness_vrf = *crypto::vrf_prove(vrf_, vrf_input(label, version + 1));
  // Shows that the next version is absent by the node where its search ends. With stale_version
  // set the next version does exist, and the search ends at its leaf.
  auto [end, path] = search_path(leaves, crypto::kt_leaf_label(vrf_output(address, version + 1)));
  proof.freshness_node = end;
  proof.freshness_path = std::move(path);
  proto::Bytes bytes = *proto::encode_lookup_proof(proof);
  if (faults_.non_canonical) bytes.push_back(0);
  return bytes;
}

proto::KtChangesAnswer KtProver::changes(std::uint64_t since) const {
  proto::KtChangesAnswer answer;
  answer.epoch_statement = latest();
  // The page covers every change up to the latest epoch: the next one starts there.
  answer.since = std::max(since, epoch());
  std::vector<proto::KtChange> list;
  for (const auto& [address, versions] : accounts_) {
    const bool changed = std::any_of(versions.begin(), versions.end(),
                                     [&](const Version& v) { return v.epoch > since; });
    if (!changed) continue;
    auto proof = lookup_proof(address);
    // Happens with older_epoch set, when an address first appears in the latest epoch and so has
    // no version in the one before.
    if (!proof) continue;
    list.push_back(proto::KtChange{crypto::kt_change_tag(proto::as_bytes(address)),
                                   *proto::KtProofBytes::from(std::move(*proof))});
  }
  // accounts_ is walked by address, while the answer is ordered by tag.
  std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  answer.changes = *decltype(answer.changes)::from(std::move(list));
  return answer;
}

proto::TombstoneAnswer KtProver::tombstone(const proto::AccountDeleteStatement& statement) {
  const std::string address(statement.address.view());
  set_value(address, proto::KtTombstone{*crypto::account_delete_hash(statement)});
  // The proof below needs the tombstone in a tree, so the epoch is published first; anything else
  // staged goes out with it.
  publish();
  return proto::TombstoneAnswer{statement, *proto::KtProofBytes::from(*lookup_proof(address)),
                                latest()};
}

proto::AccountDeleteReceipt KtProver::receipt(
    const proto::AccountDeleteStatement& statement) const {
  proto::AccountDeleteReceipt r;
  r.address = statement.address;
  r.statement_digest = *crypto::account_delete_hash(statement);
  r.stamp_a = 7;
  r.stamp_b = 8;
  // Signed last, over the fields filled in above. Nothing is staged or published for a receipt.
  r.signature = sign(*proto::account_delete_receipt_signing_bytes(r));
  return r;
}

proto::RemovalAnswer KtProver::removal(const std::string& address, std::uint64_t stamp_a,
                                       std::uint64_t stamp_b) {
  proto::OperatorRemoval r;
  r.address = *decltype(r.address)::from(address);
  r.stamp_a = stamp_a;
  r.stamp_b = stamp_b;
  // The removal is signed before its digest is taken for the tombstone, so the digest is computed
  // from the finished record that is also returned.
  r.signature = sign(*proto::operator_removal_signing_bytes(r));
  set_value(address, proto::KtTombstone{*crypto::operator_removal_digest(r)});
  publish();
  return proto::RemovalAnswer{r, *proto::KtProofBytes::from(*lookup_proof(address)), latest()};
}

}  // namespace vantrel::testing
