// The proofs of a contact request: the request digest and its note bound, the proof-of-work hash,
// its solver and difficulty range, the invite tags and the personal code's key.

#include <gtest/gtest.h>

#include "vantrel/crypto/delivery/contact_request.hpp"
#include "vantrel/crypto/directory/proof_of_work.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"

namespace vantrel::crypto {
namespace {

// The creation time is fixed, so two cards with the same name encode to the same bytes. The digest
// comparisons and the solved counters below depend on that.
proto::ContactCard proof_card(std::string_view name = "alice") {
  proto::ContactCard card;
  card.address = *proto::AddressText::copy("alice.0123-4567-89ab");
  card.display_name = *proto::BoundedString<proto::kDisplayNameMaxLen>::copy(name);
  card.created_at = 1'700'000'000;
  return card;
}

proto::UserAddress proof_address(std::string_view text) { return *proto::parse_user_address(text); }

ByteView proof_text(std::string_view t) {
  return {reinterpret_cast<const std::uint8_t*>(t.data()), t.size()};
}

// Both the digest and the request builder have to stop at the same length, or a sender could solve
// a proof for a note that can't be sent. The notes are ASCII, so 280 characters are also 280
// bytes.
TEST(ContactRequestPow, NoteOf280BytesIsTheBoundOfBothBuilders) {
  const std::string note280(280, 'n');
  const std::string note281(281, 'n');
  EXPECT_TRUE(request_digest(proof_card(), note280));
  EXPECT_EQ(request_digest(proof_card(), note281).error(), RequestProofError::Encoding);
  EXPECT_TRUE(proto::make_contact_request(proof_card(), note280, {}));
  EXPECT_FALSE(proto::make_contact_request(proof_card(), note281, {}));
}

TEST(ContactRequestPow, DigestIsTheCardFieldsThenTheNoteAsBytes) {
  const auto card = proof_card();
  auto fields = proto::encode(card);
  ASSERT_TRUE(fields);
  // The note follows the card as a length and its bytes: "hi" becomes 2, 'h', 'i'. A length below
  // 128 takes a single byte.
  fields->push_back(2);
  fields->push_back('h');
  fields->push_back('i');
  EXPECT_EQ(*request_digest(card, "hi"), blake3_hash(*fields));
  EXPECT_NE(*request_digest(card, "hi"), *request_digest(proof_card("bob"), "hi"));
}

// Sender and recipient must hash the same eight bytes. Counter 1 is 01 followed by seven zero
// bytes; in big-endian order the 1 would come last and the hash would differ.
TEST(ContactRequestPow, CounterIsHashedAsEightBytesLittleEndian) {
  const Digest32 digest{1, 2, 3};
  const std::uint8_t one[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  const auto expected = blake3_derive_key_parts(
      "vantrel/v1/pow", {ByteView(digest), proof_text("bob.x"), ByteView(one)});
  EXPECT_EQ(request_pow_hash(digest, "bob.x", 1), expected.bytes());
}

// Whole zero bytes count eight bits each, then the high zero bits of the first nonzero byte are
// added. 00 00 0F gives 8 + 8 + 4 = 20, and 00 00 00 80 gives 24, because the top bit of 80 is
// set.
TEST(ContactRequestPow, LeadingZeroBitsCountFromTheFirstByte) {
  EXPECT_EQ(pow_leading_zero_bits(Digest32{0, 0, 0x0F, 0xFF}), 20u);
  EXPECT_EQ(pow_leading_zero_bits(Digest32{0, 0, 0, 0x80}), 24u);
}

TEST(ContactRequestPow, SolvesForTwentyBitsUpToDifficultyTwentyAndRefusesAboveTwentySix) {
  const auto card = proof_card();
  const auto bob = proof_address("bob.0123-4567-89ab");
  const std::string bob_text = proto::fmt_user_address(bob);
  // Difficulties 0 and 13 give the same counter as 20, so 20 bits is the floor whatever lower
  // value is asked for.
  const auto counter = solve_pow(card, "hello", bob, 0);
  ASSERT_TRUE(counter);
  EXPECT_EQ(*solve_pow(card, "hello", bob, 20), *counter);
  EXPECT_EQ(*solve_pow(card, "hello", bob, 13), *counter);
  const auto digest = *request_digest(card, "hello");
  EXPECT_GE(pow_leading_zero_bits(request_pow_hash(digest, bob_text, *counter)), 20u);
  // The first counter that holds: every one before it falls short.
  for (std::uint64_t c = 0; c < *counter; ++c) {
    // ASSERT ends the test at the first counter that already qualifies. The loop can run for many
    // thousands of rounds, and EXPECT would report each miss separately.
    ASSERT_LT(pow_leading_zero_bits(request_pow_hash(digest, bob_text, c)), 20u) << c;
  }
  // Solved for one recipient, note or card, it fails for another.
  const auto carol = proof_address("carol.0123-4567-89ab");
  // Another input still has about one chance in 2^20 of passing with this counter. Card, note and
  // addresses are fixed, so the outcome is the same on each run.
  EXPECT_LT(
      pow_leading_zero_bits(request_pow_hash(digest, proto::fmt_user_address(carol), *counter)),
      20u);
  EXPECT_LT(
      pow_leading_zero_bits(request_pow_hash(*request_digest(card, "hello!"), bob_text, *counter)),
      20u);
  // 27 bits is over the accepted range and gives InvalidProof. The long note is tried at the valid
  // difficulty 20, so its Encoding error comes from the note alone.
  EXPECT_EQ(solve_pow(card, "hello", bob, 27).error(), RequestProofError::InvalidProof);
  EXPECT_EQ(solve_pow(card, std::string(281, 'n'), bob, 20).error(), RequestProofError::Encoding);
}

// The note "n43" has a 26-bit counter early (found by a search), so 26 bits are solved at once;
// every counter before it falls short of 26.
TEST(ContactRequestPow, DifficultyTwentySixNeedsTwentySixBits) {
  const auto bob = proof_address("bob.0123-4567-89ab");
  const std::string bob_text = proto::fmt_user_address(bob);
  const auto counter = solve_pow(proof_card(), "n43", bob, 26);
  ASSERT_TRUE(counter);
  const auto digest = *request_digest(proof_card(), "n43");
  EXPECT_GE(pow_leading_zero_bits(request_pow_hash(digest, bob_text, *counter)), 26u);
  for (std::uint64_t c = 0; c < *counter; ++c) {
    ASSERT_LT(pow_leading_zero_bits(request_pow_hash(digest, bob_text, c)), 26u) << c;
  }
  // A counter with 26 zero bits also satisfies 21, so the search for 21 bits can't end later than
  // the search for 26.
  EXPECT_LE(*solve_pow(proof_card(), "n43", bob, 21), *counter);
}

TEST(ContactRequestPow, DecodingRefusesProofKindFourAndLongNotes) {
  auto request = proto::make_contact_request(proof_card(), "note",
                                             proto::ContactProof{proto::ProofOfWorkCounter{5}});
  ASSERT_TRUE(request);
  auto bytes = proto::encode(*request);
  ASSERT_TRUE(bytes);
  // The untouched bytes must decode first. Otherwise the refusal below could have some cause other
  // than the changed index.
  ASSERT_TRUE(proto::decode_canonical<proto::ContactRequest>(*bytes));
  auto kind4 = *bytes;
  kind4[kind4.size() - 2] = 4;  // the proof's index, then the counter 5
  ASSERT_EQ(kind4.back(), 5);
  EXPECT_FALSE(proto::decode_canonical<proto::ContactRequest>(kind4));
  // The same request with a 281-byte note, written by hand past the bound.
  auto card_bytes = proto::encode(proof_card());
  ASSERT_TRUE(card_bytes);
  proto::Bytes long_note = *card_bytes;
  // 281 is 2 * 128 + 25. The low seven bits, 25 or 0x19, go first with the continuation bit set,
  // giving 0x99, and the remaining 2 follows.
  long_note.push_back(0x99);  // 281 as a varint
  long_note.push_back(0x02);
  long_note.insert(long_note.end(), 281, 'n');
  // Proof index 2 and counter 5 complete the request, so the input doesn't just end early and the
  // note's length is what is out of bounds.
  long_note.push_back(2);
  long_note.push_back(5);
  EXPECT_FALSE(proto::decode_canonical<proto::ContactRequest>(long_note));
}

TEST(ContactRequestPow, InviteTagsAreKeyedHashesOfTheirLabelledParties) {
  const std::array<std::uint8_t, 16> key{7};
  EXPECT_EQ(
      invite_tag(key, "bob.x"),
      hmac_sha256_parts(ByteView(key), {proof_text("vantrel/v1/invite"), proof_text("bob.x")}));
  const Digest32 a{1}, b{2};
  const auto tag = invite_accept_tag(key, "alice.x", a, "bob.x", b);
  ASSERT_TRUE(tag);
  // Each name is preceded by its length as two big-endian bytes, 7 for "alice.x" and 5 for
  // "bob.x". Without the lengths, bytes could move from one name to the other and leave the hashed
  // input unchanged.
  const std::uint8_t len7[2] = {0, 7}, len5[2] = {0, 5};
  EXPECT_EQ(*tag,
            hmac_sha256_parts(ByteView(key), {proof_text("vantrel/v1/invite-accept"), ByteView(a),
                                              ByteView(b), ByteView(len7), proof_text("alice.x"),
                                              ByteView(len5), proof_text("bob.x")}));
  // The parties have roles: swapping the two sides, names and digests together, gives another tag.
  EXPECT_NE(*tag, *invite_accept_tag(key, "bob.x", b, "alice.x", a));
  // 65,535 is the largest length two bytes can hold. One byte more must be refused for either
  // name, since a cut-off length would describe a different name.
  const std::string huge(65'536, 'a');
  EXPECT_TRUE(invite_accept_tag(key, std::string(65'535, 'a'), a, "bob.x", b));
  EXPECT_EQ(invite_accept_tag(key, huge, a, "bob.x", b).error(), RequestProofError::Encoding);
  EXPECT_EQ(invite_accept_tag(key, "alice.x", a, huge, b).error(), RequestProofError::Encoding);
}

TEST(ContactRequestPow, PersonalCodeKeyDependsOnTheGeneration) {
  std::array<std::uint8_t, 64> secret{};
  secret.fill(0x42);
  const auto first = personal_code_digest(secret, 1);
  ASSERT_TRUE(first);
  // The info is the 24 label bytes followed by the generation as four big-endian bytes, so
  // generation 1 ends in 0, 0, 0, 1.
  const std::uint8_t info[28] = {'v', 'a', 'n', 't', 'r', 'e', 'l', '/', 'v', '1',
                                 '/', 'p', 'e', 'r', 's', 'o', 'n', 'a', 'l', '-',
                                 'c', 'o', 'd', 'e', 0,   0,   0,   1};
  std::array<std::uint8_t, 16> expected{};
  // The salt is empty, the 64-byte secret is the input key material, and 16 bytes are taken as the
  // code's key. A new generation therefore changes the key while the secret stays the same.
  ASSERT_TRUE(hkdf_sha256_into(ByteView(), ByteView(secret), ByteView(info), expected));
  EXPECT_EQ(first->bytes(), expected);
  EXPECT_NE(personal_code_digest(secret, 2)->bytes(), first->bytes());
}

}  // namespace
}  // namespace vantrel::crypto
