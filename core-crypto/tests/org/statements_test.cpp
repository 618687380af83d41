/*
 * Signs receipts, delete requests, archive node cards, notices, copies and acks with keys from
 * fixed_identity, then alters an input and checks how the verifier answers. The archive tests
 * build on Node, which keeps an archive node's secrets beside its signed card. A copy is sealed to
 * the recipient taken from that card, opened again with the node's secrets, and acknowledged with
 * the node's identity key. Some cases carry two faults at once, so the error they expect also
 * fixes the order of the checks.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "vantrel/crypto/delivery/receipt.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/testing/fixed_identity.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::fixed_identity;

using proto::ArchiveError;

// N has to be named by the caller, as nothing in the arguments gives it: filled<16>(9) is sixteen
// bytes of 9.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t b) {
  std::array<std::uint8_t, N> a;
  a.fill(b);
  return a;
}

TEST(ReceiptStatements, SignAndVerify) {
  const IdentityKey k = fixed_identity(1);
  const proto::Id16 device = device_id_of_key(k.public_key());
  const auto msg = filled<16>(9);
  for (auto kind : {proto::ReceiptKind::Delivered, proto::ReceiptKind::Read}) {
    auto r = sign_receipt(k, msg, device, kind, 1700000000);
    ASSERT_TRUE(r);
    EXPECT_TRUE(verify_receipt(*r, device, k.public_key()));
    // Only the kind is swapped and the old signature stays, so this passes only if the signature
    // covers the kind.
    proto::Receipt other_kind = *r;
    other_kind.kind =
        kind == proto::ReceiptKind::Read ? proto::ReceiptKind::Delivered : proto::ReceiptKind::Read;
    EXPECT_EQ(verify_receipt(other_kind, device, k.public_key()).error(),
              CryptoError::BadSignature);
    // A wrong device shows up as BadSignature here, whereas verify_archive_notice reports Mismatch
    // for it.
    EXPECT_EQ(verify_receipt(*r, filled<16>(0), k.public_key()).error(), CryptoError::BadSignature);
    EXPECT_EQ(verify_receipt(*r, device, fixed_identity(2).public_key()).error(),
              CryptoError::BadSignature);
  }
  auto d = sign_delete_request(k, msg, device, 1700000005);
  ASSERT_TRUE(d);
  EXPECT_TRUE(verify_delete_request(*d, device, k.public_key()));
  proto::DeleteRequest later = *d;
  later.issued_at += 1;
  EXPECT_EQ(verify_delete_request(later, device, k.public_key()).error(),
            CryptoError::BadSignature);
  // A signature of the receipt does not pass as a delete request with the same fields.
  auto r = sign_receipt(k, msg, device, proto::ReceiptKind::Delivered, 1700000005).value();
  proto::DeleteRequest forged{msg, device, 1700000005, r.signature};
  EXPECT_EQ(verify_delete_request(forged, device, k.public_key()).error(),
            CryptoError::BadSignature);
  proto::HybridPublicKey bad;  // all zero: the Ed25519 half is of small order
  EXPECT_FALSE(verify_receipt(r, device, bad));
}

// The keys come from default member initialisers, so they are ready when the constructor body
// derives the public half of the card from them.
struct Node {
  IdentityKey identity = fixed_identity(40);
  Key32 x25519_secret{filled<32>(41)};
  KemKeyPair kem = kem_keypair_from_seed(filled<64>(42));
  proto::ArchiveNodeCard card;

  Node() {
    card.org_id = filled<32>(43);
    card.node.identity_key = identity.public_key();
    // The id must be derived from the identity key on the same card; verify_archive_node_card
    // answers any other id with Mismatch.
    card.node.device_id = device_id_of_key(identity.public_key());
    card.node.kind = proto::DeviceKind::Archive;
    card.x25519_key.bytes = x25519_public_key(x25519_secret.view());
    card.kem_key = kem.public_key();
    card.reach.relay_url = proto::BoundedString<256>::copy("https://relay.example").value();
    card.stamp = 5;
    // Signing comes last because the signature covers the fields set above. A test that changes
    // one of them afterwards holds a card that no longer verifies.
    card = sign_archive_node_card(identity, card).value();
  }
};

TEST(ArchiveStatements, NodeCardVerifiesAndItsTextReadsBack) {
  const Node n;
  EXPECT_TRUE(verify_archive_node_card(n.card));
  EXPECT_EQ(archive_node_key(n.card).value(), n.identity.public_key());
  const std::string text = proto::encode_archive_node_text(n.card).value();
  EXPECT_EQ(parse_archive_node_text(text).value(), n.card);

  // The wrong kind is refused before any parse: even a card with an unreadable key says Mismatch.
  proto::ArchiveNodeCard wrong_kind = n.card;
  // Two faults on purpose: the empty key alone gives Invalid, as the first case below shows, so
  // Mismatch can only come from a kind check that runs earlier.
  wrong_kind.node.kind = proto::DeviceKind::Node;
  wrong_kind.node.identity_key = {};
  EXPECT_EQ(verify_archive_node_card(wrong_kind).error(), ArchiveError::Mismatch);
  // Encoding does not verify, so the bad card still becomes text; it is the parse that refuses it,
  // with the same error as the direct check.
  EXPECT_EQ(parse_archive_node_text(proto::encode_archive_node_text(wrong_kind).value()).error(),
            ArchiveError::Mismatch);

  // The change is a plain function pointer, so the lambdas in the table cannot capture anything.
  struct Case {
    const char* what;
    void (*change)(proto::ArchiveNodeCard&);
    ArchiveError error;
  };
  // No case signs the card again. Where Invalid or Mismatch is expected, that check must therefore
  // be reported ahead of the stale signature.
  const Case cases[] = {
      {"unreadable identity key", [](proto::ArchiveNodeCard& c) { c.node.identity_key = {}; },
       ArchiveError::Invalid},
      {"another device id", [](proto::ArchiveNodeCard& c) { c.node.device_id[0] ^= 1; },
       ArchiveError::Mismatch},
      {"KEM key out of range", [](proto::ArchiveNodeCard& c) { c.kem_key.bytes.fill(0xFF); },
       ArchiveError::Invalid},
      {"changed stamp", [](proto::ArchiveNodeCard& c) { c.stamp += 1; },
       ArchiveError::BadSignature},
      {"changed reach", [](proto::ArchiveNodeCard& c) { c.reach.relay_url.reset(); },
       ArchiveError::BadSignature},
      {"changed signature", [](proto::ArchiveNodeCard& c) { c.signature.bytes[100] ^= 1; },
       ArchiveError::BadSignature},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from leaking into the next.
    proto::ArchiveNodeCard card = n.card;
    c.change(card);
    EXPECT_EQ(verify_archive_node_card(card).error(), c.error) << c.what;
  }
  EXPECT_EQ(parse_archive_node_text("vantrel-archive:").error(), ArchiveError::Invalid);
}

// A notice may be issued up to 300 after the verifier's clock: 1700000300 passes and 1700000301 is
// FromFuture. In the saturation case a plain sum of UINT64_MAX - 10 and 300 would wrap to 289 and
// make the notice look far too early to accept.
TEST(ArchiveStatements, NoticeTimeWindowAndChecks) {
  const IdentityKey k = fixed_identity(7);
  const proto::Id16 device = device_id_of_key(k.public_key());
  const auto org = filled<32>(8);
  const std::uint64_t now = 1700000000;
  // Fixes everything but the time of issue, so the cases that use it differ only in that time or
  // in what the verifier is given.
  auto at = [&](std::uint64_t issued) {
    return sign_archive_notice(k, device, org, "Example Org", true, 90, issued).value();
  };
  EXPECT_TRUE(verify_archive_notice(at(now + 300), device, k.public_key(), now));
  EXPECT_TRUE(verify_archive_notice(at(0), device, k.public_key(), now));  // no lower bound
  EXPECT_EQ(verify_archive_notice(at(now + 301), device, k.public_key(), now).error(),
            ArchiveError::FromFuture);
  // The sum saturates: near the end of time nothing is in the future.
  EXPECT_TRUE(verify_archive_notice(at(UINT64_MAX), device, k.public_key(), UINT64_MAX - 10));
  EXPECT_EQ(verify_archive_notice(at(now), filled<16>(1), k.public_key(), now).error(),
            ArchiveError::Mismatch);
  // The device still matches the notice here, so the check gets as far as the signature, which
  // another identity's key cannot confirm.
  EXPECT_EQ(verify_archive_notice(at(now), device, fixed_identity(9).public_key(), now).error(),
            ArchiveError::BadSignature);
  EXPECT_EQ(verify_archive_notice(at(now), device, proto::HybridPublicKey{}, now).error(),
            ArchiveError::Invalid);

  // The name limit is inclusive and applies at signing: 64 characters pass, 65 are refused before
  // any notice exists.
  EXPECT_TRUE(sign_archive_notice(k, device, org, std::string(64, 'n'), false, 1, now));
  EXPECT_EQ(sign_archive_notice(k, device, org, std::string(65, 'n'), false, 1, now).error(),
            ArchiveError::Invalid);
}

// A message type of the test's own, which shows that seal_archive_copy accepts a caller's type.
// VANTREL_FIELDS names the members for the encoding that is compared after opening.
struct ArchivedMessage {
  std::string subject;
  proto::Bytes body;
  VANTREL_FIELDS(subject, body)
};

TEST(ArchiveStatements, CopyAndAckLifecycle) {
  const Node n;
  const IdentityKey member = fixed_identity(3);
  const proto::Id16 device = device_id_of_key(member.public_key());
  const ArchivedMessage msg{"hello", proto::Bytes(1000, 7)};
  const SealRecipient to = archive_node_recipient(n.card);

  // The same arguments twice: the differing ids and ciphertexts below show that each call draws
  // fresh randomness.
  auto a = seal_archive_copy(to, n.card.org_id, member, device, 12, 1700000000, msg);
  auto b = seal_archive_copy(to, n.card.org_id, member, device, 12, 1700000000, msg);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->copy.copy_id, b->copy.copy_id);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  // The ciphertext travels beside the copy, not in it; the copy ties itself to it by length and
  // digest.
  EXPECT_EQ(a->copy.ciphertext_len, a->ciphertext.size());
  EXPECT_EQ(a->copy.ciphertext_digest, blake3_hash(a->ciphertext));
  // The digest names the node keys the copy was sealed to. The order counts: X25519 key first, KEM
  // key second.
  EXPECT_EQ(a->copy.node_key_digest,
            blake3_hash_parts({ByteView(n.card.x25519_key.bytes), ByteView(n.card.kem_key.bytes)}));

  // The node opens the copy under the copy's own associated data and reads the message back.
  HybridSealedBox box{a->copy.ephemeral_key, a->copy.kem_ciphertext, a->copy.nonce, a->ciphertext};
  // The associated data is rebuilt from the copy, so opening works only if it comes out exactly as
  // it was at sealing.
  auto plain = hybrid_open(SealKind::Archive, n.x25519_secret.view(), n.kem,
                           proto::archive_copy_associated_data(a->copy), box);
  ASSERT_TRUE(plain);
  EXPECT_EQ(proto::Bytes(plain->begin(), plain->end()), proto::encode_versioned(msg).value());
  // The copy's signature is the member's.
  EXPECT_TRUE(verify_hybrid_signature(
      member.public_key(), proto::archive_copy_signing_bytes(a->copy).value(), a->copy.signature));

  auto ack = sign_archive_ack(n.identity, a->copy, 1700000100);
  ASSERT_TRUE(ack);
  EXPECT_TRUE(verify_archive_ack(*ack, n.card, a->copy));
  // Differing only in confirmed_at: still the node's signature over other bytes, so re-signed.
  auto later = sign_archive_ack(n.identity, a->copy, 1700009999).value();
  EXPECT_TRUE(verify_archive_ack(later, n.card, a->copy));
  // The signature is stale as well, yet Mismatch is expected: the ack is compared with the copy
  // before its signature is checked.
  proto::ArchiveAck other_seq = *ack;
  other_seq.seq += 1;
  EXPECT_EQ(verify_archive_ack(other_seq, n.card, a->copy).error(), ArchiveError::Mismatch);
  // Another seq with a valid signature is still a mismatch.
  proto::ArchiveCopy next = a->copy;
  next.seq += 1;
  auto signed_other = sign_archive_ack(n.identity, next, 1).value();
  EXPECT_EQ(verify_archive_ack(signed_other, n.card, a->copy).error(), ArchiveError::Mismatch);
  // Both copies hold the same message from the same member, but an ack for one does not count for
  // the other.
  EXPECT_EQ(verify_archive_ack(*ack, n.card, b->copy).error(), ArchiveError::Mismatch);
  // The confirmation time has no counterpart in the copy, as the later ack above shows by passing,
  // so only the signature can catch a change to it.
  proto::ArchiveAck forged = *ack;
  forged.confirmed_at += 1;
  EXPECT_EQ(verify_archive_ack(forged, n.card, a->copy).error(), ArchiveError::BadSignature);

  // A recipient with an unusable KEM key is refused at sealing, not left to fail when the node
  // opens the copy.
  SealRecipient bad = to;
  bad.kem_key.bytes.fill(0xFF);
  EXPECT_EQ(seal_archive_copy(bad, n.card.org_id, member, device, 1, 1, msg).error(),
            ArchiveError::Invalid);
}

// Sealing adds 16 bytes, so a plaintext of kArchiveCiphertextMax - 16 lands exactly on the limit
// and one byte more goes over it.
TEST(ArchiveStatementsSlow, SealedCopyBound) {
  const Node n;
  const IdentityKey member = fixed_identity(4);
  const proto::Id16 device = device_id_of_key(member.public_key());
  const SealRecipient to = archive_node_recipient(n.card);
  const std::size_t at_bound = proto::kArchiveCiphertextMax - 16;
  proto::Bytes plaintext(at_bound, 0x5A);
  // The bytes form takes the plaintext as it is, with no encoding to add to its length, so the
  // test can hit the bound exactly.
  auto ok = seal_archive_copy_bytes(to, n.card.org_id, member, device, 1, 1, plaintext);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->copy.ciphertext_len, proto::kArchiveCiphertextMax);
  plaintext.push_back(0);
  // Refused before anything is sealed: no random draw happens.
  FailingRandomSource counting;
  // Installed only now because the successful seal above needs working randomness. It is declared
  // after the source it refers to, so it is destroyed first.
  ScopedRandomSource scope(counting);
  EXPECT_EQ(seal_archive_copy_bytes(to, n.card.org_id, member, device, 1, 1, plaintext).error(),
            ArchiveError::Invalid);
  EXPECT_EQ(counting.calls(), 0u);
}

}  // namespace
}  // namespace vantrel::crypto
