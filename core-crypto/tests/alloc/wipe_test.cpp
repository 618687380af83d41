// Decrypted data leaves no copy in released memory: the content opener on a content refused
// half-way, and the record wiper on every field kind of the codec. The memory probe reports the
// blocks (of at least kWipeThreshold bytes, allocated while it was active) released with a non-zero
// byte in them.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vantrel/crypto/base/wipe_record.hpp"
#include "vantrel/crypto/primitives.hpp"
#include "vantrel/crypto/primitives/mldsa.hpp"
#include "vantrel/crypto/sealing/associated_data.hpp"
#include "vantrel/proto/encoding/bounded.hpp"
#include "vantrel/proto/encoding/boxed.hpp"
#include "vantrel/testing/alloc_probe.hpp"

namespace vantrel::crypto {
namespace {

using ::vantrel::testing::AllocProbe;

// Large enough to skip the probe's own and the containers' bookkeeping blocks.
constexpr std::size_t kWipeThreshold = 256;
constexpr std::size_t kBig = 300;

struct Content {
  std::string subject;
  proto::Bytes body;
  VANTREL_FIELDS(subject, body)
};

TEST(WipeOnRelease, ContentRefusedHalfWayIsWiped) {
  const Key32 key = *random_key32();
  const Nonce24 nonce = *random_nonce24();
  Id16 content_id{}, sender{};
  content_id[0] = 1;
  sender[0] = 2;
  // A valid content record followed by a stray byte: refused after the whole body was read.
  auto plain = *proto::encode_versioned(Content{std::string(kBig, 's'), proto::Bytes(kBig, 0xB7)});
  plain.push_back(0);
  const auto sealed = *aead_seal(key, nonce, content_ad(content_id, sender), plain);
  const SealedContentView view{sealed, content_id, sender, nonce, key};
  {
    AllocProbe probe(kWipeThreshold);
    auto r = open_content<Content>(view);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ContentError::Undecodable);
    EXPECT_GE(probe.large_allocated(), 3u);  // the plaintext, the subject and the body
    EXPECT_EQ(probe.large_released_dirty(), 0u);
  }
  // The same record decoded without the opener and dropped: the probe sees its bytes.
  AllocProbe probe(kWipeThreshold);
  { auto decoded = proto::decode_versioned<Content>(ByteView(plain).first(plain.size() - 1)); }
  EXPECT_GT(probe.large_released_dirty(), 0u);
}

struct Inner {
  std::string note;
  proto::BoundedBytes<512> blob;
  VANTREL_FIELDS(note, blob)
};
struct Outer {
  std::uint64_t number = 0;
  std::string text;
  proto::Bytes bytes;
  std::optional<Inner> inner;
  std::variant<std::uint8_t, std::string> choice;
  std::map<std::string, proto::Bytes> table;
  proto::BoundedString<512> bounded;
  proto::BoundedList<Inner, 4> list;
  std::array<std::uint8_t, 8> fixed{};
  proto::Boxed<Inner> boxed;
  VANTREL_FIELDS(number, text, bytes, inner, choice, table, bounded, list, fixed, boxed)
};

// Builds the record field by field so that no temporary with its bytes is released on the way.
Outer filled_record() {
  Outer o;
  o.number = 77;
  o.text = std::string(kBig, 't');
  o.bytes = proto::Bytes(kBig, 0xB1);
  o.inner =
      Inner{std::string(kBig, 'i'), *proto::BoundedBytes<512>::from(proto::Bytes(kBig, 0xB2))};
  o.choice = std::string(kBig, 'c');
  o.table.emplace(std::string(kBig, 'k'), proto::Bytes(kBig, 0xB3));
  o.bounded = *proto::BoundedString<512>::from(std::string(kBig, 'b'));
  std::vector<Inner> items;
  items.reserve(1);
  items.push_back(Inner{std::string(kBig, 'l'), {}});
  o.list = *proto::BoundedList<Inner, 4>::from(std::move(items));
  o.fixed.fill(0xAB);
  o.boxed->note = std::string(kBig, 'x');
  return o;
}

TEST(WipeOnRelease, RecordWiperCoversEveryFieldKind) {
  {
    AllocProbe probe(kWipeThreshold);
    {
      Outer o = filled_record();
      wipe_record(o);
      EXPECT_EQ(o.number, 0u);
      EXPECT_TRUE(o.text.empty() && o.bytes.empty() && !o.inner && o.table.empty() &&
                  o.bounded.empty() && o.list.empty());
      EXPECT_EQ(o.fixed, (std::array<std::uint8_t, 8>{}));
      EXPECT_TRUE(o.boxed->note.empty());
    }
    EXPECT_GE(probe.large_allocated(), 10u);
    EXPECT_EQ(probe.large_released_dirty(), 0u);
  }
  AllocProbe probe(kWipeThreshold);
  { Outer o = filled_record(); }
  EXPECT_GE(probe.large_released_dirty(), 10u);
}

// The expanded ML-DSA key keeps the secret vectors in one heap block; releasing the key, or a
// copy of it, hands that block back zeroed.
TEST(WipeOnRelease, ExpandedSigningKeyIsWiped) {
  std::array<std::uint8_t, mldsa65::kSeedLen> seed{};
  seed[0] = 0x5A;
  std::array<std::uint8_t, mldsa65::kPublicKeyLen> pk{};
  std::vector<std::uint8_t> sk(mldsa65::kSecretKeyLen);
  mldsa65::keygen_internal(seed, pk, std::span<std::uint8_t, mldsa65::kSecretKeyLen>(sk));
  const mldsa65::SecretKey secret(sk.data(), mldsa65::kSecretKeyLen);
  {
    AllocProbe probe(kWipeThreshold);
    {
      const mldsa65::ExpandedSigningKey key(secret);
      const mldsa65::ExpandedSigningKey copy(key);
    }
    EXPECT_GE(probe.large_allocated(), 2u);
    EXPECT_EQ(probe.large_released_dirty(), 0u);
  }
  std::fill(sk.begin(), sk.end(), 0);
}

}  // namespace
}  // namespace vantrel::crypto
