/*
 * Takes mail through sealing and opening, and checks the limits, the replay set and the order in
 * which failures are reported. The content is encrypted once under its own key into an envelope,
 * and seal_key_record then wraps what a recipient needs in a ratchet packet for that recipient's
 * session. Opening needs the envelope, the packet, the matching session and the sender's public
 * key. Sessions advance as packets pass through them, so the tests that need independent outcomes
 * agree new ones.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vantrel/crypto/delivery/message_open.hpp"
#include "vantrel/crypto/delivery/message_seal.hpp"
#include "vantrel/crypto/delivery/replay_set.hpp"
#include "vantrel/crypto/sealing/attachment_lists_digest.hpp"
#include "vantrel/testing/ratchet_parties.hpp"

namespace vantrel::crypto {
namespace {

using testing::alice;
using testing::bob;
using testing::kT0;
using testing::Party;

proto::MailParty party(const std::string& user) {
  proto::MailParty p;
  p.user_id = proto::BoundedString<47>::from(user).value();
  return p;
}

// Numbers the names from 0, so parties(1, "bob") holds the single user "bob0".
proto::MailPartyList parties(std::size_t n, const std::string& prefix) {
  std::vector<proto::MailParty> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(party(prefix + std::to_string(i)));
  return proto::MailPartyList::from(std::move(v)).value();
}

// Size and chunk count are set independently, so a test can make them disagree. The digests aren't
// hashes of real data: they hold the seed and the chunk index to keep them distinct. With seed 1,
// chunk 300 starts with 1, 44, 1, because 300 is 256 + 44.
proto::AttachmentRef attachment(std::uint64_t size, std::size_t chunks, std::uint8_t seed) {
  proto::AttachmentRef a;
  a.size = size;
  std::vector<proto::Digest32> d(chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    d[i][0] = seed;
    d[i][1] = static_cast<std::uint8_t>(i);
    d[i][2] = static_cast<std::uint8_t>(i >> 8);
  }
  a.chunks = proto::BoundedList<proto::Digest32, proto::kAttachmentMaxChunks>::from(d).value();
  return a;
}

// Carol appears in the blind copies and nowhere in the content. The search for her name in the
// plaintext relies on that, as does the recipient count of 100.
OutgoingMessage message(std::vector<proto::AttachmentRef> attachments = {}) {
  OutgoingMessage m;
  m.content.from = party("alice");
  m.content.to = parties(1, "bob");
  m.content.subject = proto::MailSubject::from("hello").value();
  m.content.text_body = proto::MailBody::from("a body").value();
  m.content.time = kT0;
  m.content.attachments = proto::AttachmentRefList::from(std::move(attachments)).value();
  m.bcc = {party("carol")};
  return m;
}

const proto::Id16 kMessageId{7, 7, 7};

// The plaintext of a sealed content, opened with its own key.
SecretBytes plaintext_of(const SealedContent& s) {
  // The associated data is rebuilt from the envelope's own message id and sender device. If either
  // differed from what was sealed, the decryption would fail.
  const ContentAd ad = content_ad(s.envelope.message_id, s.envelope.sender_device);
  return aead_open(std::span<const std::uint8_t, 32>(s.content_key.bytes.data(), 32),
                   s.envelope.content_nonce, ad, s.envelope.sealed_content.bytes())
      .value();
}
// Decodes the content without checking its signature, so a test can take a signed record and seal
// it again under another device id.
proto::MessageContent content_of(const SealedContent& s) {
  const SecretBytes plain = plaintext_of(s);
  return proto::decode_versioned<proto::MessageContent>(proto::ByteView(plain)).value();
}

SealedContent seal(const Party& from, OutgoingMessage m = message()) {
  return seal_message_content(std::move(m), from.keys.identity, from.device_id, kMessageId).value();
}

TEST(ReplaySetTest, KeepsTheNewestTagsInInsertionOrder) {
  ReplaySet set = replay_set_new();
  // Spreads the number over the first four bytes, lowest first, so different numbers give
  // different tags: 258 becomes 2, 1, 0, 0.
  auto tag = [](std::uint32_t i) {
    ReplayTag t{};
    for (int b = 0; b < 4; ++b)
      t[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(i >> (8 * b));
    return t;
  };
  EXPECT_TRUE(replay_set_insert(set, tag(1)));
  EXPECT_FALSE(replay_set_insert(set, tag(1)));
  EXPECT_TRUE(replay_set_contains(set, tag(1)));
  // Together with tag 1 this inserts one tag more than the set may hold, so the oldest must go.
  // With a bound of 3, tags 1 to 4 would leave 2, 3 and 4.
  for (std::uint32_t i = 2; i <= kReplaySetBound + 1; ++i) replay_set_insert(set, tag(i));
  const auto ids = replay_set_ids(set);
  ASSERT_EQ(ids.size(), kReplaySetBound);
  EXPECT_FALSE(replay_set_contains(set, tag(1)));
  EXPECT_EQ(ids.front(), tag(2));
  EXPECT_EQ(ids.back(), tag(kReplaySetBound + 1));
}

TEST(MessageSealTest, SealedOnceOpensOnTheRecipientWithTheKeyRecordsList) {
  // One session pair serves all three packets below, and the content isn't sealed again for them.
  testing::SessionPair s = testing::agree(alice(), bob());
  const SealedContent sealed = seal(alice());
  EXPECT_EQ(sealed.bcc.size(), 1u);
  EXPECT_EQ(sealed.envelope_digest, envelope_digest(sealed.envelope));

  struct Case {
    proto::RecipientKind kind;
    bool flag;
    bool list;
  };
  // The three kinds differ in what the packet tells its recipient: nothing extra, a flag for a
  // blind copy, or the list of blind copies itself.
  for (const Case c : {Case{proto::RecipientKind::Visible, false, false},
                       Case{proto::RecipientKind::Blind, true, false},
                       Case{proto::RecipientKind::BlindWithList, false, true}}) {
    auto packet = seal_key_record(sealed, c.kind, s.a, kT0);
    ASSERT_TRUE(packet);
    auto opened = open_ratchet_message(sealed.envelope, bob().lookup(), s.b, *packet,
                                       alice().keys.identity.public_key());
    ASSERT_TRUE(opened) << static_cast<int>(opened.error());
    EXPECT_EQ(opened->flag, c.flag);
    EXPECT_EQ(opened->bcc.has_value(), c.list);
    if (c.list) {
      EXPECT_EQ(opened->bcc->items()[0], party("carol"));
    }
    EXPECT_EQ(opened->message_id, kMessageId);
    // message() leaves this id unset and the id is passed to the sealing call, so it must have
    // been filled in on the way.
    EXPECT_EQ(opened->content.message_id, kMessageId);
    EXPECT_EQ(opened->content.subject.str(), "hello");
  }

  // Fresh randomness for every seal.
  const SealedContent again = seal(alice());
  // The key and the nonce must both be new even for an identical message, since the same pair used
  // twice would expose how two contents relate.
  EXPECT_NE(again.content_key, sealed.content_key);
  EXPECT_NE(again.envelope.content_nonce, sealed.envelope.content_nonce);
  EXPECT_NE(again.envelope.sealed_content, sealed.envelope.sealed_content);
}

TEST(MessageSealTest, RecipientAndAttachmentBounds) {
  // 50 direct recipients, 49 copies and Carol as blind copy make exactly 100, the largest number
  // accepted. Blind copies count like the others.
  OutgoingMessage hundred = message();
  hundred.content.to = parties(50, "to");
  hundred.content.cc = parties(49, "cc");
  EXPECT_TRUE(seal_content_with(hundred, alice().keys.identity, alice().device_id));
  hundred.bcc.push_back(party("extra"));  // the 101st is a blind copy
  EXPECT_EQ(seal_content_with(hundred, alice().keys.identity, alice().device_id).error(),
            ContentError::TooManyRecipients);

  constexpr std::uint64_t MiB = kContentChunkSize;
  struct Case {
    const char* name;
    std::vector<proto::AttachmentRef> list;
    bool ok;
  };
  // The digest count must equal the size divided by the chunk size, rounded up: 0 bytes need none,
  // 1 byte needs one, and 2048 chunks cover 2 GiB. In the last case each attachment is valid
  // alone, so it is the total above 4 GiB that is refused.
  const std::vector<Case> cases{
      {"2 GiB", {attachment(2048 * MiB, 2048, 1)}, true},
      {"2 GiB + 1", {attachment(2048 * MiB + 1, 2048, 1)}, false},
      {"1 byte, no digest", {attachment(1, 0, 1)}, false},
      {"1 byte, one digest", {attachment(1, 1, 1)}, true},
      {"empty, no digest", {attachment(0, 0, 1)}, true},
      {"4 GiB", {attachment(2048 * MiB, 2048, 1), attachment(2048 * MiB, 2048, 2)}, true},
      {"4 GiB + 1",
       {attachment(2048 * MiB, 2048, 1), attachment(2048 * MiB, 2048, 2), attachment(1, 1, 3)},
       false},
  };
  for (const auto& c : cases) {
    auto r =
        seal_message_content(message(c.list), alice().keys.identity, alice().device_id, kMessageId);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.error(), ContentError::BadAttachments) << c.name;
    }
  }
  // Empty attachments add nothing to the total size, so the count is the limit at work here: 101
  // fail and 100 pass.
  std::vector<proto::AttachmentRef> many;
  for (int i = 0; i < 101; ++i) many.push_back(attachment(0, 0, 1));
  EXPECT_FALSE(check_attachment_bounds(many));
  many.pop_back();
  EXPECT_TRUE(check_attachment_bounds(many));
}

TEST(MessageSealTest, BlindCopiesStayOutOfTheSealedContent) {
  const SealedContent sealed = seal(alice());
  const SecretBytes plain = plaintext_of(sealed);
  const std::string carol = "carol";
  // The search has to run on the decrypted bytes. In the ciphertext the name would be missing even
  // if it had been sealed in.
  EXPECT_EQ(std::search(plain.begin(), plain.end(), carol.begin(), carol.end()), plain.end());
  // A record sealed again opens the same way, with its signature kept.
  auto again = seal_content_record(content_of(sealed), kMessageId, alice().device_id).value();
  // Sealing a finished record doesn't sign again, so the signature survives. The envelope digest
  // still changes, because the content is encrypted anew.
  EXPECT_EQ(content_of(again).signature, content_of(sealed).signature);
  EXPECT_TRUE(again.bcc.empty());
  EXPECT_NE(again.envelope_digest, sealed.envelope_digest);
}

// Each case breaks one or more checks; the first in the order of opening decides.
TEST(MessageOpenTest, ChecksInTheirOrder) {
  const Party carol = Party::make("carol");
  const SealedContent sealed = seal(alice());
  // Same content, sender and message id as the first, but a different envelope. Swapping the two
  // can't be noticed from the id or the sender.
  const SealedContent other = seal(alice());
  const SealedContent forged = seal(carol);  // signed by another device's key

  struct Case {
    const char* name;
    bool wrong_sender_key;  // expect Carol's key for Alice's envelope
    bool swap_envelope;     // the key record of `sealed`, the envelope of `other`
    bool wrong_session;     // opened with a session that is not the message's
    bool forged_signature;
    ContentError expected;
  };
  // The first three cases drop one fault at a time. With all three the sender key is reported,
  // without it the session's failed decryption, and with just the envelope left the mismatch. The
  // signature case has no other fault, so opening gets as far as that check.
  const std::vector<Case> cases{
      {"sender key, envelope and session", true, true, true, false, ContentError::WrongSender},
      {"envelope and session", false, true, true, false, ContentError::DecryptFailed},
      {"envelope", false, true, false, false, ContentError::Mismatch},
      {"session", false, false, true, false, ContentError::DecryptFailed},
      {"signature", false, false, false, true, ContentError::BadSignature},
  };
  for (const auto& c : cases) {
    // Sessions are agreed anew for each case, so a failed opening can't influence the next one.
    testing::SessionPair s = testing::agree(alice(), bob());
    // The same two parties, but a separate agreement with its own secret, so its session can't
    // decrypt the packet.
    testing::SessionPair unrelated = testing::agree(alice(), bob());
    proto::RatchetMessage packet;
    proto::OutboxEnvelope envelope;
    if (c.forged_signature) {
      // Carol's signed content re-sealed as from Alice's device.
      auto again = seal_content_record(content_of(forged), kMessageId, alice().device_id);
      ASSERT_TRUE(again);
      packet = seal_key_record(*again, proto::RecipientKind::Visible, s.a, kT0).value();
      envelope = again->envelope;
    } else {
      packet = seal_key_record(sealed, proto::RecipientKind::Visible, s.a, kT0).value();
      envelope = c.swap_envelope ? other.envelope : sealed.envelope;
    }
    RatchetSession& session = c.wrong_session ? unrelated.b : s.b;
    const auto& key =
        c.wrong_sender_key ? carol.keys.identity.public_key() : alice().keys.identity.public_key();
    auto r = open_ratchet_message(envelope, bob().lookup(), session, packet, key);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::crypto
