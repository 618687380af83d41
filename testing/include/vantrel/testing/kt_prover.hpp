#pragma once
// A key directory for tests: it keeps every account's versions in the same compressed Merkle
// tree the client verifies, publishes signed epochs with a test key, and answers lookups,
// change lists, tombstones and removals. Fault switches make it answer as a faulty or hostile
// directory would.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/crypto/directory/key_transparency.hpp"
#include "vantrel/crypto/directory/vrf.hpp"
#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/proto/directory/key_transparency.hpp"

namespace vantrel::testing {

class KtProver {
 public:
  using Digest32 = crypto::Digest32;

  struct Faults {
    bool older_epoch = false;    // proofs against the previous epoch's tree
    bool wrong_value = false;    // values committed from now on have another identity digest
    bool other_label = false;    // proofs made for another account's label
    bool stale_version = false;  // proofs of the version before the current one
    bool non_canonical = false;  // proofs with a byte appended
    bool future_epoch = false;   // values committed from now on claim the epoch after theirs
  };

  explicit KtProver(std::uint8_t seed = 1) : KtProver(seed, seed) {}
  // The signing key and the VRF key from seeds of their own (a key whose one half changed).
  KtProver(std::uint8_t signer_seed, std::uint8_t vrf_seed);

  const proto::HybridPublicKey& kt_key() const noexcept { return signer_.public_key(); }
  const crypto::VrfPublicKey& vrf_key() const noexcept { return vrf_.public_key(); }
  crypto::KtVerifierKeys verifier_keys() const;
  proto::EnvironmentAnswer environment(std::string name = "test-env") const;
  proto::KtKeyAnswer key_answer() const;
  Faults& faults() noexcept { return faults_; }

  // Staged for the next publication: a new version of the account's value.
  void set_value(const std::string& address, const proto::KtValue& value);
  void set_raw_value(const std::string& address, proto::Bytes value);
  // Commits the staged versions as the next epoch and signs its statement.
  proto::KtEpoch publish();
  std::uint64_t epoch() const noexcept { return statements_.size(); }
  // The signed statement of an epoch (1 = first).
  const proto::KtEpoch& statement(std::uint64_t epoch) const { return statements_.at(epoch - 1); }
  const proto::KtEpoch& latest() const { return statements_.back(); }

  // The lookup proof bytes for an address at the latest epoch (or `at`); none when the account
  // has no version then.
  std::optional<proto::Bytes> lookup_proof(const std::string& address,
                                           std::optional<std::uint64_t> at = std::nullopt) const;
  // The change list of every account that got a version after `since`, at the latest epoch; the
  // next page starts at that epoch.
  proto::KtChangesAnswer changes(std::uint64_t since) const;
  // Commits a tombstone for the deleted account (the statement's hash) and answers with it.
  proto::TombstoneAnswer tombstone(const proto::AccountDeleteStatement& statement);
  // The receipt of a carried-out deletion, signed with the key-transparency key.
  proto::AccountDeleteReceipt receipt(const proto::AccountDeleteStatement& statement) const;
  // Signs a removal of the account, commits its tombstone and answers with it.
  proto::RemovalAnswer removal(const std::string& address, std::uint64_t stamp_a,
                               std::uint64_t stamp_b);

 private:
  // The tree of an epoch: leaf label bytes to leaf hash.
  using Leaves = std::map<Digest32, Digest32>;

  struct Version {
    proto::Bytes value;
    std::uint64_t epoch = 0;          // the epoch that committed it
    std::uint64_t claimed_epoch = 0;  // the epoch its leaf names
  };
  crypto::VrfOutput vrf_output(const std::string& address, std::uint64_t version) const;
  Digest32 nonce(const std::string& address, std::uint64_t version) const;
  proto::KtEpoch sign_epoch(std::uint64_t epoch, const Digest32& root) const;
  proto::HybridSignature sign(const proto::Bytes& bytes) const;

  crypto::IdentityKey signer_;
  crypto::VrfSecretKey vrf_;
  Digest32 commitment_key_{};
  Faults faults_;
  std::map<std::string, std::vector<Version>> accounts_;
  std::map<std::string, std::vector<proto::Bytes>> staged_;
  std::vector<Leaves> trees_;  // per epoch
  std::vector<proto::KtEpoch> statements_;
};

}  // namespace vantrel::testing
