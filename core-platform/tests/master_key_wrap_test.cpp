/*
 * Checks how a master key is wrapped to a P-256 chip key or under a passphrase, how the wrap is
 * encoded, and how it is opened again. The lower-level tests use software keys and a quick
 * Argon2id cost and compare exact errors, so that a wrong method, a wrong secret and a chip
 * failure stay distinct. The last two tests go through wrap_master_key, which creates the chip key
 * and the master key together. There they also look at what is left in the chip after a refusal or
 * a failed random draw.
 */
#include <gtest/gtest.h>

#include <functional>

#include "chip_fixture.hpp"
#include "vantrel/platform/master_key_wrap.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"
#include "vantrel/testing/hex.hpp"

namespace vantrel::platform {
namespace {

using Kind = PlatformKeyError::Kind;
using testing::MemoryChip;

// The caller passes the cost to the unwrap as well. Argon2id derives another key at another cost,
// so a wrap made with these values has to be opened with them.
constexpr KdfParams kQuick{64, 1, 1};

std::vector<std::uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

crypto::Key32 sample_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return crypto::Key32::take(bytes);
}

TEST(SoftwareChipKey, SecretsOutsideTheGroupAreRefused) {
  // Valid P-256 secrets run from 1 to n - 1, where n is the group order. Zero and n are the values
  // just outside either end, and both are refused instead of being reduced.
  std::array<std::uint8_t, 32> zero{};
  EXPECT_EQ(software_key_from_secret(zero).error(),
            PlatformKeyError::malformed("P-256 secret key"));
  const auto order = vantrel::testing::from_hex(
      "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::array<std::uint8_t, 32> n{};
  std::copy(order.begin(), order.end(), n.begin());
  EXPECT_EQ(software_key_from_secret(n).error(), PlatformKeyError::malformed("P-256 secret key"));

  auto key = generate_software_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_FALSE((*key)->is_hardware_backed());
  // Two layers: the call succeeds, and the optional it returns is empty, because a software key
  // has nothing to attest it.
  EXPECT_FALSE((*key)->attestation()->has_value());
  // Rebuilding from the exported secret must give the same public key, which shows that the secret
  // survives the round trip.
  auto same = software_key_from_secret((*key)->secret().view());
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ((*same)->public_key(), (*key)->public_key());
  // 65 bytes of value 4 have the length and the leading 0x04 of an uncompressed point, so the
  // refusal has to come from checking the point itself.
  EXPECT_EQ((*key)->agree(std::vector<std::uint8_t>(65, 4)).error(),
            PlatformKeyError::malformed("P-256 public key"));

  // The failing source replaces the normal one until the end of the scope, so this check comes
  // last: key generation after it would fail too.
  crypto::FailingRandomSource failing;
  crypto::ScopedRandomSource scope(failing);
  EXPECT_EQ(generate_software_key().error(),
            PlatformKeyError::crypto_error(crypto::CryptoError::Rng));
}

// Members are initialised in the order they are declared, so the keys and the master key have to
// stand above the wraps made from them. Both wraps hold the same master key, which gives the case
// table a single expected value.
struct WrapFixture {
  std::unique_ptr<SoftwareChipKey> chip_a = *generate_software_key();
  std::unique_ptr<SoftwareChipKey> chip_b = *generate_software_key();
  crypto::Key32 master = sample_key(0x5A);
  MasterKeyWrap chip_wrap = *wrap_master_key_chip(chip_a->public_key(), master);
  MasterKeyWrap pass_wrap = *wrap_master_key_passphrase(text("correct horse"), kQuick, master);
};

TEST(MasterKeyWrap, UnwrapCases) {
  WrapFixture f;
  const auto pass = text("correct horse");
  // Differs from the right passphrase in its last letter only.
  const auto wrong = text("correct horsf");
  // The lambdas hold the fixture and the passphrases by reference and run later in the loop, so
  // those must outlive the table.
  struct Case {
    const char* what;
    std::function<PlatformResult<crypto::Key32>()> run;
    std::optional<PlatformKeyError> error;  // none: the master key comes back
  };
  const Case cases[] = {
      {"chip wrap, its chip key",
       [&] { return unwrap_master_key_with(f.chip_wrap, UnwrapSource::chip(*f.chip_a), kQuick); },
       std::nullopt},
      {"passphrase wrap, its passphrase",
       [&] { return unwrap_master_key_with(f.pass_wrap, UnwrapSource::passphrase(pass), kQuick); },
       std::nullopt},
      {"chip wrap opened with a passphrase",
       [&] { return unwrap_master_key_with(f.chip_wrap, UnwrapSource::passphrase(pass), kQuick); },
       PlatformKeyError::of(Kind::WrongMethod)},
      {"passphrase wrap opened with a chip key",
       [&] { return unwrap_master_key_with(f.pass_wrap, UnwrapSource::chip(*f.chip_a), kQuick); },
       PlatformKeyError::of(Kind::WrongMethod)},
      {"wrong passphrase",
       [&] { return unwrap_master_key_with(f.pass_wrap, UnwrapSource::passphrase(wrong), kQuick); },
       PlatformKeyError::of(Kind::WrongSecret)},
      {"key A's wrap under key B",
       [&] { return unwrap_master_key_with(f.chip_wrap, UnwrapSource::chip(*f.chip_b), kQuick); },
       PlatformKeyError::of(Kind::WrongSecret)},
      {"altered ciphertext",
       [&] {
         // Works on a copy, since the other cases share the fixture's wrap. A changed byte is
         // reported as WrongSecret, just like a wrong key, so callers cannot tell damage from a
         // mistyped secret.
         MasterKeyWrap w = f.chip_wrap;
         std::get<ChipWrap>(w.form).ciphertext[3] ^= 1;
         return unwrap_master_key_with(w, UnwrapSource::chip(*f.chip_a), kQuick);
       },
       PlatformKeyError::of(Kind::WrongSecret)},
      {"altered nonce",
       [&] {
         MasterKeyWrap w = f.pass_wrap;
         std::get<PassphraseWrap>(w.form).nonce[0] ^= 1;
         return unwrap_master_key_with(w, UnwrapSource::passphrase(pass), kQuick);
       },
       PlatformKeyError::of(Kind::WrongSecret)},
      {"unusable Argon2id cost",
       [&] {
         // A cost that Argon2id cannot use is reported as its own error, so that bad settings do
         // not look like a wrong passphrase.
         return unwrap_master_key_with(f.pass_wrap, UnwrapSource::passphrase(pass),
                                       KdfParams{1, 0, 1});
       },
       PlatformKeyError::crypto_error(crypto::CryptoError::PasswordHashParams)},
      {"passphrase wrap without a passphrase",
       [&] { return unwrap_master_key(f.pass_wrap, nullptr, "acct-1", std::nullopt); },
       PlatformKeyError::of(Kind::SecretRequired)},
      {"passphrase wrap with an empty passphrase",
       [&] { return unwrap_master_key(f.pass_wrap, nullptr, "acct-1", ByteView()); },
       PlatformKeyError::of(Kind::SecretRequired)},
      {"chip wrap without a chip",
       [&] { return unwrap_master_key(f.chip_wrap, nullptr, "acct-1", pass); },
       PlatformKeyError::unavailable(
           "master key is hardware-wrapped but no secure chip is available")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.run();
    // An empty error means success, and then the very master key of the fixture must come back,
    // not merely some key.
    if (!c.error) {
      ASSERT_TRUE(r.has_value()) << platform_key_error_message(r.error());
      EXPECT_EQ(*r, f.master);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error) << platform_key_error_message(r.error());
    }
  }
}

// A chip key whose agreement is counted, to show WrongMethod is decided before any work.
class CountingKey final : public ChipKey {
 public:
  const P256Point& public_key() const noexcept override { return point; }
  // Counts the call and then fails with a recognisable error. The count shows whether the unwrap
  // reached the chip, and the error shows whether it was passed on unchanged.
  PlatformResult<crypto::SharedSecret32> agree(ByteView) override {
    ++agreements;
    return platform_fail(PlatformKeyError::unavailable(kTpmNotReady));
  }
  bool is_hardware_backed() const noexcept override { return true; }
  PlatformResult<std::optional<std::vector<std::uint8_t>>> attestation() const override {
    return std::nullopt;
  }
  P256Point point{};
  int agreements = 0;

 private:
  PlatformResult<void> delete_stored() override { return {}; }
};

TEST(MasterKeyWrap, ChipErrorsPassThroughAndWrongMethodDoesNoWork) {
  WrapFixture f;
  CountingKey key;
  EXPECT_EQ(unwrap_master_key_with(f.pass_wrap, UnwrapSource::chip(key), kQuick).error().kind,
            Kind::WrongMethod);
  EXPECT_EQ(key.agreements, 0);
  // The chip's own error must come through as it is. Folding it into WrongSecret would tell the
  // user that the key is wrong when the chip is merely not ready.
  EXPECT_EQ(unwrap_master_key_with(f.chip_wrap, UnwrapSource::chip(key), kQuick).error(),
            PlatformKeyError::unavailable(kTpmNotReady));
  EXPECT_EQ(key.agreements, 1);
}

TEST(MasterKeyWrap, EncodingCases) {
  WrapFixture f;
  const auto chip_bytes = encode_master_key_wrap(f.chip_wrap);
  const auto pass_bytes = encode_master_key_wrap(f.pass_wrap);
  // Each form has one fixed length and its own tag in byte 0. These are assertions that stop the
  // test because later lines index into the arrays, up to byte 65.
  ASSERT_EQ(chip_bytes.size(), 138u);
  ASSERT_EQ(pass_bytes.size(), 89u);
  EXPECT_EQ(chip_bytes[0], 0x01);
  EXPECT_EQ(pass_bytes[0], 0x02);

  // Takes the bytes by value, so each case alters its own copy and the shared encodings stay
  // valid.
  auto with = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  // The two errors show how far decoding got. Tag and length have to agree first, or the whole
  // wrap is malformed; only then is the point looked at, and a bad one gets the second error.
  const PlatformKeyError bad_wrap = PlatformKeyError::malformed("wrapped master key");
  const PlatformKeyError bad_point = PlatformKeyError::malformed("P-256 public key");
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::optional<PlatformKeyError> error;
  };
  std::vector<std::uint8_t> off_curve = chip_bytes;
  // After the tag at index 0 the 65-byte point fills indexes 1 to 65, so this flips the lowest bit
  // of its y coordinate. Length, tag and the leading 0x04 remain right.
  off_curve[65] ^= 1;
  const Case cases[] = {
      {"chip form", chip_bytes, std::nullopt},
      {"passphrase form", pass_bytes, std::nullopt},
      {"passphrase fields taken as they are", std::vector<std::uint8_t>{[&] {
         // Only the tag and the length of a passphrase wrap are checked on decoding. The other 88
         // bytes are accepted whatever they hold, and bad values show up when the wrap is opened.
         auto b = std::vector<std::uint8_t>(89, 0);
         b[0] = 2;
         return b;
       }()},
       std::nullopt},
      {"empty", {}, bad_wrap},
      {"138 bytes with tag 2", with(chip_bytes, 0, 0x02), bad_wrap},
      {"89 bytes with tag 1", with(pass_bytes, 0, 0x01), bad_wrap},
      {"unknown tag", with(pass_bytes, 0, 0x03), bad_wrap},
      {"one byte short", std::vector<std::uint8_t>(chip_bytes.begin(), chip_bytes.end() - 1),
       bad_wrap},
      {"compressed point 02", with(chip_bytes, 1, 0x02), bad_point},
      {"compressed point 03", with(chip_bytes, 1, 0x03), bad_point},
      {"point off the curve", off_curve, bad_point},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = decode_master_key_wrap(c.bytes);
    if (!c.error) {
      ASSERT_TRUE(r.has_value());
      // An accepted wrap must encode to the same bytes, so the decoder may not lose or normalise
      // anything.
      EXPECT_EQ(encode_master_key_wrap(*r), c.bytes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *c.error);
    }
  }

  // The wrapped key of a sealed organisation envelope is a chip-form wrap.
  proto::ChipEnvelope envelope;
  // The copied range is the 138 bytes of the chip form, tag included, so the envelope needs no
  // conversion before the ordinary decoder reads it.
  std::copy(chip_bytes.begin(), chip_bytes.end(), envelope.wrapped_key.begin());
  auto from_envelope = decode_master_key_wrap(envelope);
  ASSERT_TRUE(from_envelope.has_value());
  EXPECT_EQ(*from_envelope, f.chip_wrap);
  EXPECT_EQ(*unwrap_master_key_with(*from_envelope, UnwrapSource::chip(*f.chip_a), kQuick),
            f.master);
}

TEST(MasterKeyWrap, ChipWrapRefusesABadRecipient) {
  const auto master = sample_key(1);
  auto key = generate_software_key();
  // One prefix byte and the 32 bytes of x make 33. With 0x03 in front this is a well-formed
  // compressed point, and it is still refused: recipients have to be given uncompressed.
  std::vector<std::uint8_t> compressed((*key)->public_key().begin(),
                                       (*key)->public_key().begin() + 33);
  compressed[0] = 0x03;
  EXPECT_EQ(wrap_master_key_chip(compressed, master).error(),
            PlatformKeyError::malformed("P-256 public key"));
  // The recipient key was generated before the source is swapped, so the failure seen here belongs
  // to the wrapping, which needs randomness of its own.
  crypto::FailingRandomSource failing;
  crypto::ScopedRandomSource scope(failing);
  EXPECT_EQ(wrap_master_key_chip((*key)->public_key(), master).error(),
            PlatformKeyError::crypto_error(crypto::CryptoError::Rng));
}

TEST(WrapMasterKey, ChipCases) {
  {
    MemoryChip chip(true);
    auto w = wrap_master_key(&chip, "acct-0011aabbccddeeff", std::nullopt);
    ASSERT_TRUE(w.has_value()) << platform_key_error_message(w.error());
    EXPECT_FALSE(w->passphrase);
    EXPECT_TRUE(chip.has("acct-0011aabbccddeeff"));
    // Opening needs the wrap, the chip and the name together: the name finds the private key in
    // the chip, and that key opens the wrap.
    auto back = unwrap_master_key(w->wrap, &chip, "acct-0011aabbccddeeff", std::nullopt);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, w->master_key);
    // A second account under the same name is refused; the first key stays.
    EXPECT_EQ(wrap_master_key(&chip, "acct-0011aabbccddeeff", std::nullopt).error().kind,
              Kind::AlreadyExists);
    // Opening the first wrap again proves that the refused call did not replace the key. With a
    // new key under that name the old master key would be lost.
    EXPECT_EQ(*unwrap_master_key(w->wrap, &chip, "acct-0011aabbccddeeff", std::nullopt),
              w->master_key);
    // A dot makes the name itself invalid, whereas "other" is well formed and merely absent, hence
    // the two different errors.
    EXPECT_EQ(unwrap_master_key(w->wrap, &chip, "bad.name", std::nullopt).error().kind,
              Kind::InvalidName);
    EXPECT_EQ(unwrap_master_key(w->wrap, &chip, "other", std::nullopt).error().kind,
              Kind::NotFound);
    EXPECT_TRUE(delete_master_chip_key(chip, "acct-0011aabbccddeeff").has_value());
    EXPECT_EQ(chip.size(), 0u);
    EXPECT_EQ(delete_master_chip_key(chip, "acct-0011aabbccddeeff").error().kind, Kind::NotFound);
    EXPECT_EQ(delete_master_chip_key(chip, "").error().kind, Kind::InvalidName);
  }
  {
    // Names are checked before any chip call.
    MemoryChip chip(true);
    // An empty name, one of 65 characters and one with a dot each break the naming rule in a
    // different way.
    for (const std::string& bad : {std::string(), std::string(65, 'k'), std::string("a.b")}) {
      EXPECT_EQ(wrap_master_key(&chip, bad, std::nullopt).error().kind, Kind::InvalidName);
    }
    EXPECT_EQ(chip.calls, 0);
    // The name is valid this time, so the refusal comes from the chip's state, again before any
    // counted call.
    chip.usable = false;
    EXPECT_EQ(wrap_master_key(&chip, "acct-1", std::nullopt).error(),
              PlatformKeyError::unavailable("secure chip not usable"));
    EXPECT_EQ(chip.calls, 0);
  }
  {
    // The argument makes a chip whose keys are not hardware-backed. wrap_master_key refuses such a
    // key, and none may stay behind under the account's name.
    MemoryChip chip(false);
    EXPECT_EQ(wrap_master_key(&chip, "acct-soft", std::nullopt).error().kind,
              Kind::NotHardwareBacked);
    EXPECT_FALSE(chip.has("acct-soft"));
  }
  {
    // The key is generated from the first draw; the master key's draw fails.
    MemoryChip chip(true);
    crypto::FailingRandomSource after_key(1);
    crypto::ScopedRandomSource scope(after_key);
    EXPECT_EQ(wrap_master_key(&chip, "acct-rng", std::nullopt).error(),
              PlatformKeyError::crypto_error(crypto::CryptoError::Rng));
    // The chip key made before the failure has to be removed again. If it stayed, a second attempt
    // under the same name would end in AlreadyExists.
    EXPECT_EQ(chip.size(), 0u);
    // At least two draws show that the failure came after the key was generated, which is the path
    // this block is about.
    EXPECT_GE(after_key.calls(), 2u);
  }
}

TEST(WrapMasterKeySlow, PassphraseWithTheDefaultCost) {
  const auto pass = text("a long passphrase");
  // With a passphrase no chip is needed, so the null chip and the empty name, which the chip path
  // refuses, are accepted here.
  auto w = wrap_master_key(nullptr, "", pass);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(w->passphrase);
  EXPECT_FALSE(w->attestation.has_value());
  EXPECT_FALSE(w->wrap.is_chip());
  auto back = unwrap_master_key(w->wrap, nullptr, "", pass);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, w->master_key);
  // This call takes no cost, so it has to use the same default as wrap_master_key. The wrong
  // passphrase is then the one thing that differs.
  EXPECT_EQ(
      unwrap_with_default_kdf(w->wrap, UnwrapSource::passphrase(text("another"))).error().kind,
      Kind::WrongSecret);
}

}  // namespace
}  // namespace vantrel::platform
