#pragma once
// The operations on archive statements: verifying a node card (and reading its text form),
// signing and verifying notices, sealing and signing a copy to the node, and checking the node's
// acknowledgement. Every check returns one ArchiveError and changes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "vantrel/crypto/keys/hybrid_keys.hpp"
#include "vantrel/crypto/sealing/sealed_box.hpp"
#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"
#include "vantrel/proto/org/archive.hpp"

namespace vantrel::crypto {

using proto::ArchiveError;

template <class T>
using ArchiveResult = std::expected<T, ArchiveError>;

inline constexpr std::uint64_t kArchiveNoticeFutureSlackSecs = 300;

// The node's kind first (Mismatch, before any key is parsed), its identity key, that the key
// gives the node's device id, the KEM key, then the self-signature.
ArchiveResult<void> verify_archive_node_card(const proto::ArchiveNodeCard& card);
// The parsed identity key of the card's node; none when it does not parse.
std::optional<HybridPublicKey> archive_node_key(const proto::ArchiveNodeCard& card);
// Reads a card text and verifies the card.
ArchiveResult<proto::ArchiveNodeCard> parse_archive_node_text(std::string_view text);
// The node's side: fills the card's signature with its identity key.
ArchiveResult<proto::ArchiveNodeCard> sign_archive_node_card(const IdentityKey& node_key,
                                                             proto::ArchiveNodeCard card);
// The keys a copy is sealed to.
SealRecipient archive_node_recipient(const proto::ArchiveNodeCard& card);

ArchiveResult<proto::ArchiveNotice> sign_archive_notice(const IdentityKey& device_key,
                                                        const proto::Id16& device_id,
                                                        const std::array<std::uint8_t, 32>& org_id,
                                                        std::string_view org_name, bool archived,
                                                        std::uint32_t keep_days,
                                                        std::uint64_t issued_at);
// The sending device must be `expected_device`; a notice dated more than 300 s after `now` is
// FromFuture (there is no lower bound).
ArchiveResult<void> verify_archive_notice(const proto::ArchiveNotice& notice,
                                          const proto::Id16& expected_device,
                                          const proto::HybridPublicKey& sender_key,
                                          std::uint64_t now);

// A copy with the sealed ciphertext that travels beside it.
struct SealedArchiveCopy {
  proto::ArchiveCopy copy;
  std::vector<std::uint8_t> ciphertext;
};

// Seals `plaintext` (the versioned encoding of the archived message) to the node and signs the
// copy. A plaintext whose sealed form would exceed 64 MiB is Invalid before anything is sealed;
// every other failure is Invalid too.
ArchiveResult<SealedArchiveCopy> seal_archive_copy_bytes(const SealRecipient& node,
                                                         const std::array<std::uint8_t, 32>& org_id,
                                                         const IdentityKey& device_key,
                                                         const proto::Id16& device_id,
                                                         std::uint64_t seq, std::uint64_t queued_at,
                                                         ByteView plaintext);

// The same for a message record: its versioned encoding is sealed, then overwritten with zeros
// on every path.
template <class Message>
ArchiveResult<SealedArchiveCopy> seal_archive_copy(const SealRecipient& node,
                                                   const std::array<std::uint8_t, 32>& org_id,
                                                   const IdentityKey& device_key,
                                                   const proto::Id16& device_id, std::uint64_t seq,
                                                   std::uint64_t queued_at,
                                                   const Message& message) {
  auto plaintext = proto::encode_versioned(message);
  if (!plaintext) return std::unexpected(ArchiveError::Invalid);
  auto copy =
      seal_archive_copy_bytes(node, org_id, device_key, device_id, seq, queued_at, *plaintext);
  plaintext->resize(plaintext->capacity());
  proto::wipe_bytes(*plaintext);
  return copy;
}

// The node's side: acknowledges a copy it holds.
ArchiveResult<proto::ArchiveAck> sign_archive_ack(const IdentityKey& node_key,
                                                  const proto::ArchiveCopy& copy,
                                                  std::uint64_t confirmed_at);
// The acknowledgement must name the copy (org, device, seq, copy id, ciphertext digest) and be
// signed by the node of the card.
ArchiveResult<void> verify_archive_ack(const proto::ArchiveAck& ack,
                                       const proto::ArchiveNodeCard& node_card,
                                       const proto::ArchiveCopy& copy);

}  // namespace vantrel::crypto
