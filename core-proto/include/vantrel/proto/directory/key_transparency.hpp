#pragma once
// Key-transparency records: the directory's signed epoch statement, the value kept under each
// account (three digests or a tombstone), the directory answers that carry statements and
// proofs, the statements about removed accounts, the bucket set of the change watch, and the
// byte form of a lookup proof. Hashing, the VRF and verification live in core-crypto
// (vantrel/crypto/directory/key_transparency.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"
#include "vantrel/proto/identity/account_delete.hpp"
#include "vantrel/proto/identity/user_address.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kKtProofMaxLen = 65536;
inline constexpr std::size_t kKtChangesMax = 256;
inline constexpr std::size_t kKtEnvironmentNameMaxLen = 32;
inline constexpr std::size_t kVrfPublicKeyLen = 32;
inline constexpr std::size_t kVrfProofLen = 80;

inline constexpr std::string_view kKtHashLabel = "vantrel/v1/kt-akd";
inline constexpr std::string_view kKtEpochLabel = "vantrel/v1/kt-epoch";
inline constexpr std::string_view kKtTombstoneLabel = "vantrel/v1/kt-tombstone";
inline constexpr std::string_view kAccountDeleteReceiptLabel = "vantrel/v1/account-delete-receipt";
inline constexpr std::string_view kOperatorRemovalLabel = "vantrel/v1/operator-removal";
inline constexpr std::string_view kKtChangeTagContext = "vantrel/v1/kt-change-tag";
inline constexpr std::string_view kKtBucketContext = "vantrel/v1/kt-bucket";

using KtProofBytes = BoundedBytes<kKtProofMaxLen>;
using VrfPublicKeyBytes = std::array<std::uint8_t, kVrfPublicKeyLen>;

// The failures of the key-transparency chain, numbered in the protocol's order.
struct KtError {
  enum class Kind : std::uint8_t {
    Malformed = 0,      // a proof or value does not decode; a 55-byte value lacks its label
    BadSignature = 1,   // a signature does not parse or verify
    ProofRejected = 2,  // the proof does not verify, or proves a value of a later epoch
    Rollback = 3,       // the statement is older than the held epoch (known, got)
    ValueMismatch = 4,  // the proven value does not match the answer
    Internal = 5,       // encoding a body failed
    Tombstoned = 6,     // a tombstone where live keys were expected
  };
  Kind kind = Kind::Internal;
  std::uint64_t known = 0;  // Rollback only
  std::uint64_t got = 0;    // Rollback only
  static KtError of(Kind k) { return KtError{k}; }
  static KtError rollback(std::uint64_t known, std::uint64_t got) {
    return KtError{Kind::Rollback, known, got};
  }
  friend bool operator==(const KtError&, const KtError&) = default;
};

// ---------------------------------------------------------------------------------------------
// Statements.

struct KtEpoch {
  std::uint64_t epoch = 0;
  Digest32 root{};
  std::uint64_t stamp = 0;  // the directory's, carried under the signature
  HybridSignature signature;
  VANTREL_FIELDS(epoch, root, stamp, signature)
  friend bool operator==(const KtEpoch&, const KtEpoch&) = default;
};

struct AccountDeleteReceipt {
  BoundedString<kUserAddressMaxLen> address;
  Digest32 statement_digest{};  // BLAKE3 of the versioned AccountDeleteStatement
  std::uint64_t stamp_a = 0;
  std::uint64_t stamp_b = 0;
  HybridSignature signature;  // by the key-transparency key
  VANTREL_FIELDS(address, statement_digest, stamp_a, stamp_b, signature)
  friend bool operator==(const AccountDeleteReceipt&, const AccountDeleteReceipt&) = default;
};

struct OperatorRemoval {
  BoundedString<kUserAddressMaxLen> address;
  std::uint64_t stamp_a = 0;
  std::uint64_t stamp_b = 0;
  HybridSignature signature;  // by the key-transparency key
  VANTREL_FIELDS(address, stamp_a, stamp_b, signature)
  friend bool operator==(const OperatorRemoval&, const OperatorRemoval&) = default;
};

// The signing bytes: each label followed by the statement's fields but its signature.
std::expected<Bytes, KtError> kt_epoch_signing_bytes(std::uint64_t epoch, const Digest32& root,
                                                     std::uint64_t stamp);
std::expected<Bytes, KtError> account_delete_receipt_signing_bytes(
    const AccountDeleteReceipt& receipt);
std::expected<Bytes, KtError> operator_removal_signing_bytes(const OperatorRemoval& removal);

// ---------------------------------------------------------------------------------------------
// The value kept under an account.

struct KtKeysValue {
  std::optional<Digest32> bindings_digest;
  Digest32 identity_digest{};
  Digest32 device_list_digest{};
  VANTREL_FIELDS(bindings_digest, identity_digest, device_list_digest)
  friend bool operator==(const KtKeysValue&, const KtKeysValue&) = default;
};

struct KtTombstone {
  Digest32 digest{};
  friend bool operator==(const KtTombstone&, const KtTombstone&) = default;
};

using KtValue = std::variant<KtKeysValue, KtTombstone>;

inline constexpr std::size_t kKtTombstoneLen = 55;

// 55 bytes: the tombstone (its label checked); anything else: the canonical Keys record.
std::expected<KtValue, KtError> parse_kt_value(ByteView bytes);
// The bytes of a value as the directory keeps them.
Bytes kt_value_bytes(const KtValue& value);

// ---------------------------------------------------------------------------------------------
// Directory answers.

struct EnvironmentAnswer {
  std::uint8_t kt_enabled = 0;  // 1: the service offers key transparency
  BoundedString<kKtEnvironmentNameMaxLen> name;
  HybridPublicKey kt_key;
  VrfPublicKeyBytes vrf_key{};
  KtEpoch epoch_statement;
  VANTREL_FIELDS(kt_enabled, name, kt_key, vrf_key, epoch_statement)
  friend bool operator==(const EnvironmentAnswer&, const EnvironmentAnswer&) = default;
};
using KtEnvironment = EnvironmentAnswer;

struct KtKeyAnswer {
  HybridPublicKey kt_key;
  VrfPublicKeyBytes vrf_key{};
  VANTREL_FIELDS(kt_key, vrf_key)
  friend bool operator==(const KtKeyAnswer&, const KtKeyAnswer&) = default;
};

struct KtChange {
  Digest32 tag{};  // kt_change_tag of the changed account's address
  KtProofBytes kt_proof;
  VANTREL_FIELDS(tag, kt_proof)
  friend bool operator==(const KtChange&, const KtChange&) = default;
};

struct KtChangesAnswer {
  KtEpoch epoch_statement;
  std::uint64_t since = 0;
  BoundedList<KtChange, kKtChangesMax> changes;  // strictly ascending tags
  VANTREL_FIELDS(epoch_statement, since, changes)
  friend bool operator==(const KtChangesAnswer&, const KtChangesAnswer&) = default;
};

struct TombstoneAnswer {
  AccountDeleteStatement statement;
  KtProofBytes kt_proof;
  KtEpoch epoch_statement;
  VANTREL_FIELDS(statement, kt_proof, epoch_statement)
  friend bool operator==(const TombstoneAnswer&, const TombstoneAnswer&) = default;
};

struct RemovalAnswer {
  OperatorRemoval removal;
  KtProofBytes kt_proof;
  KtEpoch epoch_statement;
  VANTREL_FIELDS(removal, kt_proof, epoch_statement)
  friend bool operator==(const RemovalAnswer&, const RemovalAnswer&) = default;
};

std::expected<EnvironmentAnswer, ProtoError> decode_environment_answer(ByteView bytes);
std::expected<KtKeyAnswer, ProtoError> decode_kt_key_answer(ByteView bytes);
std::expected<KtEpoch, ProtoError> decode_kt_latest(ByteView bytes);
std::expected<KtChangesAnswer, ProtoError> decode_kt_changes(ByteView bytes);
std::expected<TombstoneAnswer, ProtoError> decode_tombstone_answer(ByteView bytes);
std::expected<RemovalAnswer, ProtoError> decode_removal_answer(ByteView bytes);

// ---------------------------------------------------------------------------------------------
// The bucket set of the change watch: bit (b mod 8) of byte (b / 8).

using BucketSet = std::array<std::uint8_t, 32>;

constexpr void bucket_set_insert(BucketSet& set, std::uint8_t b) noexcept {
  set[b / 8] = static_cast<std::uint8_t>(set[b / 8] | (1u << (b % 8)));
}
constexpr bool bucket_set_contains(const BucketSet& set, std::uint8_t b) noexcept {
  return ((set[b / 8] >> (b % 8)) & 1u) != 0;
}
std::uint32_t bucket_set_count(const BucketSet& set) noexcept;

// ---------------------------------------------------------------------------------------------
// The lookup proof's byte form (docs/key-transparency.md).

inline constexpr std::uint16_t kKtLabelBits = 256;
inline constexpr std::size_t kKtPathMax = 256;
inline constexpr std::size_t kKtValueMaxLen = 1024;

// A node label of the compressed tree: a bit string of up to 256 bits, most significant bit of
// byte 0 first, every bit after `bits` zero.
struct KtTreeLabel {
  std::uint16_t bits = 0;
  Digest32 bytes{};
  VANTREL_FIELDS(bits, bytes)
  WireResult validate_wire() const;
  friend bool operator==(const KtTreeLabel&, const KtTreeLabel&) = default;
};

struct KtTreeNode {
  KtTreeLabel label;
  Digest32 value{};
  VANTREL_FIELDS(label, value)
  friend bool operator==(const KtTreeNode&, const KtTreeNode&) = default;
};

using KtPath = BoundedList<KtTreeNode, kKtPathMax>;  // siblings, from the node up to the root
using VrfProofBytes = std::array<std::uint8_t, kVrfProofLen>;

struct KtLookupProof {
  std::uint64_t version = 0;          // the account's current version (from 1)
  std::uint64_t published_epoch = 0;  // the epoch at which that version was committed
  BoundedBytes<kKtValueMaxLen> value;
  Digest32 nonce{};  // the commitment nonce of the leaf
  VrfProofBytes existence_vrf{};
  KtPath existence_path;
  VrfProofBytes freshness_vrf{};  // for the next version, which must not exist
  KtTreeNode freshness_node;      // the node where the search for the next version ends
  KtPath freshness_path;
  VANTREL_FIELDS(version, published_epoch, value, nonce, existence_vrf, existence_path,
                 freshness_vrf, freshness_node, freshness_path)
  friend bool operator==(const KtLookupProof&, const KtLookupProof&) = default;
};

// The one canonical byte form; anything else is Malformed.
std::expected<KtLookupProof, KtError> decode_lookup_proof(ByteView bytes);
std::expected<Bytes, KtError> encode_lookup_proof(const KtLookupProof& proof);

}  // namespace vantrel::proto
