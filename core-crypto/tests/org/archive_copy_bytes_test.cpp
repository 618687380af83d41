/*
 * Seals one message into an archive copy, then checks the size of the signed bytes, that
 * ciphertext does not appear in them, and which fields change them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "vantrel/crypto/org/archive.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::crypto {
namespace {

// The signed bytes of a copy cover each of its eleven fields and bind the sealed message only
// through its length and digest.
TEST(ArchiveCopyBytes, EverySignedFieldCountsAndTheCiphertextIsLeftOut) {
  std::array<std::uint8_t, 32> x_secret{};
  x_secret.fill(0x44);
  const KemKeyPair kem = kem_keypair_from_seed(std::array<std::uint8_t, 64>{9});
  SealRecipient node{kem.public_key(), {}};
  node.x25519_key.bytes = x25519_public_key(x_secret);
  std::array<std::uint8_t, 32> a{}, b{};
  a.fill(1);
  b.fill(2);
  const IdentityKey device = identity_key_from_parts(a, b);
  std::array<std::uint8_t, 32> org{};
  org.fill(7);
  const proto::Bytes message(4096, 0x3c);
  auto sealed =
      seal_archive_copy_bytes(node, org, device, proto::Id16{5}, 12, 1'800'000'000, message);
  ASSERT_TRUE(sealed);
  const proto::ArchiveCopy& copy = sealed->copy;
  const proto::Bytes signed_bytes = proto::archive_copy_signing_bytes(copy).value();
  // Three sizes depend on the values used: seq 12 takes 1 byte, queued_at 5 and the ciphertext
  // length 2. At seven bits per byte, 1'800'000'000 lies between 2^28 and 2^35, hence 5. Other
  // inputs may change the sum.
  EXPECT_EQ(signed_bytes.size(), 23u + 32 + 32 + 16 + 1 + 16 + 5 + 32 + 1088 + 24 + 2 + 32);
  // Finding the end iterator means that the first 64 ciphertext bytes occur nowhere in the signed
  // bytes.
  EXPECT_EQ(std::search(signed_bytes.begin(), signed_bytes.end(), sealed->ciphertext.begin(),
                        sealed->ciphertext.begin() + 64),
            signed_bytes.end());

  const std::vector<std::function<void(proto::ArchiveCopy&)>> changes = {
      [](auto& c) { c.org_id[0] ^= 1; },
      [](auto& c) { c.node_key_digest[0] ^= 1; },
      [](auto& c) { c.device_id[0] ^= 1; },
      [](auto& c) { c.seq += 1; },
      [](auto& c) { c.copy_id[0] ^= 1; },
      [](auto& c) { c.queued_at += 1; },
      [](auto& c) { c.ephemeral_key.bytes[0] ^= 1; },
      [](auto& c) { c.kem_ciphertext.bytes[0] ^= 1; },
      [](auto& c) { c.nonce[0] ^= 1; },
      [](auto& c) { c.ciphertext_len += 1; },
      [](auto& c) { c.ciphertext_digest[0] ^= 1; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy for each change, so that a difference can come from one field alone.
    proto::ArchiveCopy changed = copy;
    changes[i](changed);
    EXPECT_NE(proto::archive_copy_signing_bytes(changed).value(), signed_bytes)
        << "field " << i + 1;
  }
  // The signature is made over these bytes, so it cannot be part of them: changing it must leave
  // them equal.
  proto::ArchiveCopy resigned = copy;
  resigned.signature.bytes[0] ^= 1;
  EXPECT_EQ(proto::archive_copy_signing_bytes(resigned).value(), signed_bytes);
}

}  // namespace
}  // namespace vantrel::crypto
