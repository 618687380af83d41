#include "vantrel/platform/org_envelope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chip_fixture.hpp"
#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/blake3.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/platform/tpm_chip.hpp"
#include "vantrel/testing/org_records.hpp"
#include "vantrel/testing/swtpm.hpp"

namespace vantrel::platform {
namespace {

using proto::ErrorKind;
using testing::ScratchDir;

proto::OrgId envelope_org(std::uint8_t b = 0x21) {
  proto::OrgId id;
  id.fill(b);
  return id;
}

proto::OrgSecret secret_fixture() {
  crypto::Key32 sponsorship;
  std::fill(sponsorship.writable().begin(), sponsorship.writable().end(), 0x77);
  return org_key_set_new(sponsorship.view()).value();
}

// Sealing to a key and opening with it, for a key held by swtpm and for a software key; each
// context opens only under itself.
void seal_and_open_with(ChipKey& key, ChipKey& other) {
  const proto::OrgId org = envelope_org();
  const proto::OrgSecret secret = secret_fixture();
  const proto::ChipPublicKey to = p256_public_key_of(key);

  auto record = seal_to_p256_record(to, org, secret).value();
  EXPECT_EQ(open_from_p256_record(key, org, record).value(), secret);
  // The record context is epoch 0.
  EXPECT_EQ(open_epoch_record_from_p256(key, org, 0, record).value(), secret);
  // Another device's key, another organisation, another context: nothing opens.
  EXPECT_EQ(open_from_p256_record(other, org, record).error(), ErrorKind::CryptoFailed);
  EXPECT_EQ(open_from_p256_record(key, envelope_org(0x22), record).error(),
            ErrorKind::CryptoFailed);
  EXPECT_EQ(open_epoch_record_from_p256(key, org, 1, record).error(), ErrorKind::CryptoFailed);

  auto epoch7 = seal_to_p256_epoch(to, org, 7, secret).value();
  EXPECT_EQ(open_epoch_record_from_p256(key, org, 7, epoch7).value(), secret);
  EXPECT_EQ(open_epoch_record_from_p256(key, org, 8, epoch7).error(), ErrorKind::CryptoFailed);
  EXPECT_EQ(open_from_p256_record(key, org, epoch7).error(), ErrorKind::CryptoFailed);

  // An administrator's seed pair: the key rebuilt from it is the one sealed.
  const crypto::IdentityKey admin = crypto::generate_identity_key().value();
  auto seeds = seal_to_p256_bound(to, org, admin.seeds().view()).value();
  EXPECT_EQ(org_key_decrypt(key, org, seeds).value().public_key(), admin.public_key());
  EXPECT_EQ(open_from_p256_record(key, org, seeds).error(), ErrorKind::CryptoFailed);

  // Any changed byte of the envelope.
  for (std::size_t at : {std::size_t{5}, std::size_t{100}}) {
    auto tampered = record;
    tampered.wrapped_key[at] ^= 1;
    EXPECT_EQ(open_from_p256_record(key, org, tampered).error(), ErrorKind::CryptoFailed) << at;
  }
  auto tampered = record;
  tampered.nonce[0] ^= 1;
  EXPECT_EQ(open_from_p256_record(key, org, tampered).error(), ErrorKind::CryptoFailed);
  auto bytes = record.ciphertext.bytes();
  bytes[3] ^= 1;
  tampered = record;
  tampered.ciphertext = proto::BoundedBytes<proto::kChipCiphertextMax>::from(bytes).value();
  EXPECT_EQ(open_from_p256_record(key, org, tampered).error(), ErrorKind::CryptoFailed);
}

TEST(P256Envelopes, SealedToASwtpmKey) {
  VANTREL_SWTPM(tpm);
  ScratchDir dir;
  auto chip = open_secure_chip_at(tpm.tcti(), dir.path() / "chip-keys");
  ASSERT_TRUE(chip.has_value());
  auto key = chip->create_key("org-00112233445566778899aabb");
  ASSERT_TRUE(key) << platform_key_error_message(key.error());
  ASSERT_TRUE((*key)->is_hardware_backed());
  auto other = generate_software_key().value();
  seal_and_open_with(**key, *other);
  // The key opened again from the chip opens what was sealed to it.
  const proto::OrgSecret secret = secret_fixture();
  auto env = seal_to_p256_record(p256_public_key_of(**key), envelope_org(), secret).value();
  auto reopened = chip->open_key("org-00112233445566778899aabb").value();
  EXPECT_EQ(open_from_p256_record(*reopened, envelope_org(), env).value(), secret);
}

TEST(P256Envelopes, SealedToASoftwareKey) {
  auto key = generate_software_key().value();
  auto other = generate_software_key().value();
  seal_and_open_with(*key, *other);
}

TEST(P256Envelopes, Refusals) {
  auto key = generate_software_key().value();
  const proto::OrgId org = envelope_org();
  const proto::ChipPublicKey to = p256_public_key_of(*key);

  // Not a point: refused before anything is sealed.
  proto::ChipPublicKey off_curve = to;
  off_curve[64] ^= 1;
  std::vector<std::uint8_t> compressed(to.begin(), to.begin() + 33);
  compressed[0] = 0x02;
  const std::vector<std::uint8_t> small(10, 1);
  for (ByteView bad : {ByteView(off_curve), ByteView(compressed), ByteView()}) {
    EXPECT_EQ(seal_to_p256(bad, org, proto::KeySealRecord{}, small).error(),
              ErrorKind::VerificationFailed);
  }
  // 1,008 bytes of plaintext fit in 1,024 bytes of ciphertext; one more does not.
  const std::vector<std::uint8_t> fits(1008, 2);
  auto sealed = seal_to_p256(to, org, proto::KeySealRecord{}, fits).value();
  EXPECT_EQ(sealed.ciphertext.size(), 1024u);
  EXPECT_EQ(open_from_p256(*key, org, proto::KeySealRecord{}, sealed).value(),
            crypto::to_secret_bytes(fits));
  const std::vector<std::uint8_t> over(1009, 2);
  EXPECT_EQ(seal_to_p256(to, org, proto::KeySealRecord{}, over).error(), ErrorKind::Internal);

  // Seed envelopes holding 63 or 65 bytes.
  for (std::size_t n : {63u, 65u}) {
    const std::vector<std::uint8_t> seeds(n, 3);
    auto env = seal_to_p256(to, org, proto::KeySealBound{}, seeds).value();
    EXPECT_EQ(org_key_decrypt(*key, org, env).error(), ErrorKind::CryptoFailed) << n;
  }
  // A record envelope that does not hold an organisation secret.
  auto junk = seal_to_p256(to, org, proto::KeySealRecord{}, small).value();
  EXPECT_EQ(open_from_p256_record(*key, org, junk).error(), ErrorKind::CryptoFailed);
  // A passphrase wrap in place of the chip wrap.
  auto passphrase_wrap = junk;
  passphrase_wrap.wrapped_key[0] = 0x02;
  EXPECT_EQ(open_from_p256_record(*key, org, passphrase_wrap).error(), ErrorKind::CryptoFailed);
}

TEST(P256Envelopes, OrganisationKeysFromTheSecret) {
  const proto::OrgSecret secret = secret_fixture();
  const OrgKeys keys = org_keys_from_secret(secret);
  EXPECT_EQ(keys.org_key.seeds().bytes(), secret.org_seed.bytes.bytes);
  EXPECT_EQ(keys.signing_key.seeds().bytes(), secret.signing_seed.bytes.bytes);
  EXPECT_FALSE(keys.org_key.public_key() == keys.signing_key.public_key());
  EXPECT_TRUE(std::all_of(secret.sponsorship_key.bytes.begin(), secret.sponsorship_key.bytes.end(),
                          [](std::uint8_t b) { return b == 0x77; }));
  EXPECT_FALSE(secret.shared_key == secret.second_key);
  // The stored form reads back, and a seed of another length does not read.
  const proto::Bytes bytes = proto::encode_org_secret(secret).value();
  EXPECT_EQ(proto::decode_org_secret(bytes).value(), secret);
  proto::Bytes short_seed = bytes;
  ASSERT_EQ(short_seed[1], 64);
  short_seed[1] = 63;
  short_seed.erase(short_seed.begin() + 2);
  EXPECT_FALSE(proto::decode_org_secret(short_seed));
}

TEST(OrgKeySecret, NewRotatedAndCompared) {
  const proto::OrgSecret first = secret_fixture();
  const proto::OrgSecret other = secret_fixture();  // the same given value
  EXPECT_TRUE(same_org_key_secret(first, first));
  EXPECT_FALSE(same_org_key_secret(first, other));
  EXPECT_FALSE(first.org_seed == other.org_seed);

  const proto::OrgSecret rotated = rotate_org_key_secret(first).value();
  EXPECT_TRUE(same_org_key_secret(first, rotated));
  EXPECT_TRUE(same_org_key_secret(rotated, first));
  EXPECT_EQ(rotated.org_seed, first.org_seed);
  EXPECT_EQ(rotated.sponsorship_key, first.sponsorship_key);
  EXPECT_FALSE(rotated.signing_seed == first.signing_seed);
  EXPECT_FALSE(rotated.shared_key == first.shared_key);
  EXPECT_FALSE(rotated.second_key == first.second_key);
  // The rotated seeds make working keys: the organisation key is unchanged.
  EXPECT_EQ(org_keys_from_secret(rotated).org_key.public_key(),
            org_keys_from_secret(first).org_key.public_key());

  // Equal organisation seeds with another sponsorship key are another organisation's secret.
  proto::OrgSecret forged = rotated;
  forged.sponsorship_key.bytes[0] ^= 1;
  EXPECT_FALSE(same_org_key_secret(first, forged));
}

TEST(OrgKeySecret, AFailingRandomSourceIsCryptoFailed) {
  const proto::OrgSecret first = secret_fixture();
  crypto::Key32 given;
  // A failure at any draw: rotation draws a seed and two keys, a new secret one more seed.
  for (unsigned successes : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(successes);
    if (successes < 3) {
      crypto::FailingRandomSource failing(successes);
      const crypto::ScopedRandomSource scoped(failing);
      EXPECT_EQ(rotate_org_key_secret(first).error(), ErrorKind::CryptoFailed);
    }
    crypto::FailingRandomSource failing(successes);
    const crypto::ScopedRandomSource scoped(failing);
    EXPECT_EQ(org_key_set_new(given.view()).error(), ErrorKind::CryptoFailed);
  }
}

TEST(P256Envelopes, OrganisationSyncSeal) {
  proto::OrgRecord record = vantrel::testing::sample_org_record();
  record.org_id = crypto::blake3_hash(record.root_key.bytes);
  crypto::Key32 second;
  std::fill(second.writable().begin(), second.writable().end(), 0x45);

  auto sealed = seal_org_sync(second.view(), record).value();
  EXPECT_EQ(sealed.org_id, record.org_id);
  EXPECT_EQ(sealed.version, record.version);
  auto opened = open_sealed_org_record(second.view(), sealed);
  ASSERT_TRUE(opened) << int(opened.error());
  EXPECT_EQ(*opened, record);

  crypto::Key32 other;
  std::fill(other.writable().begin(), other.writable().end(), 0x46);
  EXPECT_EQ(open_sealed_org_record(other.view(), sealed).error(), ErrorKind::VerificationFailed);
  auto moved = sealed;
  moved.version += 1;  // the associated data no longer matches
  EXPECT_EQ(open_sealed_org_record(second.view(), moved).error(), ErrorKind::VerificationFailed);

  // Sealed under a header that names another version than the record inside.
  auto inside_other_version = [&](proto::OrgRecord r, std::uint64_t header_version) {
    auto plain = proto::encode_org_record(r).value();
    const proto::Bytes ad = proto::org_sync_associated_data(r.org_id, header_version);
    crypto::Nonce24 nonce{};
    nonce.fill(9);
    auto ct = crypto::aead_seal(second.view(), nonce, ad, plain).value();
    proto::OrgSyncRecord out;
    out.org_id = r.org_id;
    out.version = header_version;
    out.nonce = nonce;
    out.ciphertext = proto::BoundedBytes<proto::kOrgSyncCiphertextMax>::from(ct).value();
    return out;
  };
  EXPECT_EQ(open_sealed_org_record(second.view(), inside_other_version(record, 8)).error(),
            ErrorKind::VerificationFailed);
  EXPECT_TRUE(open_sealed_org_record(second.view(), inside_other_version(record, 7)));
  // A record that breaks its consistency rules (org id not its root key's hash).
  proto::OrgRecord broken = record;
  broken.org_id[0] ^= 1;
  EXPECT_EQ(
      open_sealed_org_record(second.view(), seal_org_sync(second.view(), broken).value()).error(),
      ErrorKind::VerificationFailed);
}

}  // namespace
}  // namespace vantrel::platform
