#pragma once
// The signed statements of organisation mail archiving: the card by which an archive node
// describes itself (its device entry, the keys copies are sealed to, how to reach it), the notice
// by which a member's device tells a peer that their conversation is archived, the copy a member's
// device seals to the organisation's archive node, and the node's acknowledgement of a copy.
// Signing, sealing and verification are in core-crypto (vantrel/crypto/org/archive.hpp).

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>
#include <variant>

#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/device/peer_endpoint.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/key_types.hpp"

namespace vantrel::proto {

inline constexpr std::string_view kArchiveNodeLabel = "vantrel/v1/archive-node";
inline constexpr std::string_view kArchiveCopyLabel = "vantrel/v1/archive-copy";
inline constexpr std::string_view kArchiveAckLabel = "vantrel/v1/archive-ack";
inline constexpr std::string_view kArchiveNoticeLabel = "vantrel/v1/archive-notice";

inline constexpr std::size_t kArchiveOrgNameMaxLen = 64;
inline constexpr std::uint64_t kArchiveCiphertextMax = 67108864;  // 64 MiB, inclusive

// The one-byte result of the archive checks; the number is the variant's.
enum class ArchiveError : std::uint8_t {
  Invalid = 0,       // a key that does not parse, a field over its bound, an unencodable body
  BadSignature = 1,  // the signature does not parse or does not verify
  Mismatch = 2,      // an identifier differs from the expected one, or the node is no archive
  FromFuture = 3,    // a notice issued more than 300 s after the local clock
};

std::string_view archive_error_name(ArchiveError e) noexcept;

// Self-signed by the identity key inside `node`; the node's kind must be `Archive`.
struct ArchiveNodeCard {
  std::array<std::uint8_t, 32> org_id{};
  DeviceListEntry node;
  X25519PublicKey x25519_key;
  KemPublicKey kem_key;
  PeerEndpoint reach;
  std::uint64_t stamp = 0;  // the maker's, carried unchanged
  HybridSignature signature;
  VANTREL_FIELDS(org_id, node, x25519_key, kem_key, reach, stamp, signature)
  friend bool operator==(const ArchiveNodeCard&, const ArchiveNodeCard&) = default;
};

// The text form of a card: a link text (vantrel/proto/text/link_text.hpp) with this prefix and
// limit.
inline constexpr std::string_view kArchiveNodeTextPrefix = "vantrel-archive:";
inline constexpr std::size_t kArchiveNodeTextMaxLen = 16384;

// Invalid when the card cannot be encoded or its text would pass the limit.
std::expected<std::string, ArchiveError> encode_archive_node_text(const ArchiveNodeCard& card);
// Reads the record of a card text (white space trimmed, length, prefix, base64, canonical
// versioned record); every failure is Invalid. The card's signature is not checked here:
// `parse_archive_node_text` in core-crypto reads and verifies.
std::expected<ArchiveNodeCard, ArchiveError> read_archive_node_text(std::string_view text);

struct ArchiveNotice {
  std::array<std::uint8_t, 32> org_id{};
  BoundedString<kArchiveOrgNameMaxLen> org_name;
  bool archived = false;
  std::uint32_t keep_days = 0;
  Id16 device_id{};  // the sending device
  std::uint64_t issued_at = 0;
  HybridSignature signature;
  VANTREL_FIELDS(org_id, org_name, archived, keep_days, device_id, issued_at, signature)
  friend bool operator==(const ArchiveNotice&, const ArchiveNotice&) = default;
};

// The sealed ciphertext travels beside the record; only its length and digest are signed.
struct ArchiveCopy {
  std::array<std::uint8_t, 32> org_id{};
  Digest32 node_key_digest{};  // BLAKE3 of the node's X25519 key followed by its KEM key
  Id16 device_id{};
  std::uint64_t seq = 0;
  Id16 copy_id{};
  std::uint64_t queued_at = 0;
  X25519PublicKey ephemeral_key;
  KemCiphertext kem_ciphertext;
  std::array<std::uint8_t, 24> nonce{};
  std::uint64_t ciphertext_len = 0;
  Digest32 ciphertext_digest{};
  HybridSignature signature;
  VANTREL_FIELDS(org_id, node_key_digest, device_id, seq, copy_id, queued_at, ephemeral_key,
                 kem_ciphertext, nonce, ciphertext_len, ciphertext_digest, signature)
  friend bool operator==(const ArchiveCopy&, const ArchiveCopy&) = default;
};

struct ArchiveAck {
  std::array<std::uint8_t, 32> org_id{};
  Id16 device_id{};
  std::uint64_t seq = 0;
  Id16 copy_id{};
  Digest32 ciphertext_digest{};
  std::uint64_t confirmed_at = 0;  // set by the node
  HybridSignature signature;
  VANTREL_FIELDS(org_id, device_id, seq, copy_id, ciphertext_digest, confirmed_at, signature)
  friend bool operator==(const ArchiveAck&, const ArchiveAck&) = default;
};

// One message of the copy exchange between a member's device and the archive node: the copy's
// header, then its sealed content in chunks of at most 1 MiB, answered by one acknowledgement or
// refusal. Each is one frame of the connection framing with the versioned payload.
inline constexpr std::size_t kArchiveChunkMaxLen = 1'048'576;

// A refusal's reason, one raw byte 0 to 4: any other value in memory is written as 0 and a
// reader refuses one above 4. What the numbers mean is the node's business.
struct ArchiveRefusalReason {
  std::uint8_t value = 0;
  static constexpr std::uint8_t kMax = 4;
  friend bool operator==(const ArchiveRefusalReason&, const ArchiveRefusalReason&) = default;
};

template <>
struct Codec<ArchiveRefusalReason> {
  template <class Sink>
  static WireResult encode(Sink& s, const ArchiveRefusalReason& v) {
    return put_byte(s, v.value <= ArchiveRefusalReason::kMax ? v.value : 0);
  }
  static WireResult decode(Reader& r, ArchiveRefusalReason& v) {
    auto b = r.byte();
    if (!b) return wire_fail(b.error());
    if (*b > ArchiveRefusalReason::kMax) return wire_fail(WireErrorKind::Custom);
    v.value = *b;
    return {};
  }
};

struct ArchiveCopyFrame {
  ArchiveCopy copy;
  VANTREL_FIELDS(copy)
  friend bool operator==(const ArchiveCopyFrame&, const ArchiveCopyFrame&) = default;
};
struct ArchiveChunkFrame {
  BoundedBytes<kArchiveChunkMaxLen> data;
  friend bool operator==(const ArchiveChunkFrame&, const ArchiveChunkFrame&) = default;
};

// A chunk's record is its data's length, then the data. The chunk's codec and the head writer
// below (for data sent from where it lies, never copied into a frame) both write it here:
// `put_archive_chunk(s, n, nullptr)` writes the length alone.
template <class Sink>
WireResult put_archive_chunk(Sink& s, std::size_t n, const ByteView* data) {
  if (!check_max_len(n, kArchiveChunkMaxLen)) return wire_fail(WireErrorKind::CustomWrite);
  if (auto r = put_varint(s, n); !r) return r;
  if (data == nullptr) return {};
  return put_bytes(s, *data);
}

template <>
struct Codec<ArchiveChunkFrame> {
  template <class Sink>
  static WireResult encode(Sink& s, const ArchiveChunkFrame& v) {
    const ByteView data = v.data.view();
    return put_archive_chunk(s, data.size(), &data);
  }
  static WireResult decode(Reader& r, ArchiveChunkFrame& v) {
    return Codec<BoundedBytes<kArchiveChunkMaxLen>>::decode(r, v.data);
  }
};
struct ArchiveAckFrame {
  ArchiveAck ack;
  VANTREL_FIELDS(ack)
  friend bool operator==(const ArchiveAckFrame&, const ArchiveAckFrame&) = default;
};
struct ArchiveRefusalFrame {
  ArchiveRefusalReason reason;
  VANTREL_FIELDS(reason)
  friend bool operator==(const ArchiveRefusalFrame&, const ArchiveRefusalFrame&) = default;
};

struct ArchiveFrame {
  using Copy = ArchiveCopyFrame;
  using Chunk = ArchiveChunkFrame;
  using Ack = ArchiveAckFrame;
  using Refusal = ArchiveRefusalFrame;
  using Kind = std::variant<Copy, Chunk, Ack, Refusal>;
  Kind kind;
  VANTREL_FIELDS(kind)
  friend bool operator==(const ArchiveFrame&, const ArchiveFrame&) = default;
};

// The versioned payload of a Chunk frame of `n` bytes up to its data: the version, the Chunk's
// index in the frame's kinds and the length. Followed by the `n` bytes it is exactly what
// `encode_versioned(ArchiveFrame{Chunk{data}})` writes. Encode over kArchiveChunkMaxLen.
std::expected<Bytes, ProtoError> archive_chunk_frame_head(std::size_t n);

// The signing bytes of each statement; a failure to encode is Invalid.
std::expected<Bytes, ArchiveError> archive_node_card_signing_bytes(const ArchiveNodeCard& c);
std::expected<Bytes, ArchiveError> archive_notice_signing_bytes(const ArchiveNotice& n);
std::expected<Bytes, ArchiveError> archive_copy_signing_bytes(const ArchiveCopy& c);
std::expected<Bytes, ArchiveError> archive_ack_signing_bytes(const ArchiveAck& a);

// The associated data of a copy's seal: org_id, node_key_digest, device_id, seq, copy_id and
// queued_at, encoded in this order.
Bytes archive_copy_associated_data(const ArchiveCopy& c);

}  // namespace vantrel::proto
