/*
 * Wraps a 32-byte master key for storage, either to a P-256 key held in a secure chip or under a
 * key derived from a passphrase, and unwraps it again. For a chip, a fresh software key agrees a
 * secret with the chip's public key, and the wrapping key is derived from that secret; unwrapping
 * repeats the agreement with the chip key. Both forms share one seal and open step, kept apart by
 * a tag byte. Wrapping picks the form by whether a chip is passed, unwrapping by what the wrap
 * holds.
 */
#include "vantrel/platform/master_key_wrap.hpp"

#include <algorithm>

#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/proto/org/chip_envelope.hpp"

namespace vantrel::platform {

namespace {

// The tag is the first byte of an encoded wrap and the last byte of its associated data. Changing
// a value makes wraps already stored fail to decode.
constexpr std::uint8_t kChipTag = 0x01;
constexpr std::uint8_t kPassphraseTag = 0x02;

using Aad = std::array<std::uint8_t, kLocalWrapLabel.size() + 1>;

// The tag in the associated data makes a ciphertext sealed for one form fail to open as the other,
// even under the same key.
Aad wrap_aad(std::uint8_t tag) noexcept {
  Aad ad{};
  std::copy(kLocalWrapLabel.begin(), kLocalWrapLabel.end(), ad.begin());
  ad.back() = tag;
  return ad;
}

PlatformKeyError crypto_fail(crypto::CryptoError e) { return PlatformKeyError::crypto_error(e); }

// HKDF-SHA256(salt = ephemeral ‖ chip, ikm = z, info = label).
PlatformResult<crypto::Key32> chip_wrap_key(const P256Point& ephemeral, const P256Point& chip,
                                            const crypto::SharedSecret32& z) {
  // Wrapping and unwrapping must build the salt in the same order, ephemeral point first. With
  // both public keys in it, a change to either one gives a different wrapping key.
  std::array<std::uint8_t, 2 * crypto::kP256PointSize> salt{};
  std::copy(ephemeral.begin(), ephemeral.end(), salt.begin());
  std::copy(chip.begin(), chip.end(), salt.begin() + crypto::kP256PointSize);
  auto key = crypto::hkdf_sha256_32(ByteView(salt), z.view(), proto::as_bytes(kLocalWrapLabel));
  if (!key) return platform_fail(crypto_fail(key.error()));
  return std::move(*key);
}

PlatformResult<std::array<std::uint8_t, kWrapCiphertextSize>> seal_key(
    const crypto::Key32& key, const crypto::Nonce24& nonce, std::uint8_t tag,
    const crypto::Key32& master) {
  const Aad ad = wrap_aad(tag);
  std::array<std::uint8_t, kWrapCiphertextSize> out{};
  auto sealed = crypto::aead_seal(key.view(), nonce, ad, master.view());
  if (!sealed) return platform_fail(crypto_fail(sealed.error()));
  // The copy below writes into a fixed array, so any other length has to be refused first.
  if (sealed->size() != out.size())
    return platform_fail(PlatformKeyError::malformed("ciphertext length"));
  std::copy(sealed->begin(), sealed->end(), out.begin());
  return out;
}

PlatformResult<crypto::Key32> open_key(
    const crypto::Key32& key, const crypto::Nonce24& nonce, std::uint8_t tag,
    const std::array<std::uint8_t, kWrapCiphertextSize>& ciphertext) {
  const Aad ad = wrap_aad(tag);
  auto opened = crypto::aead_open(key.view(), nonce, ad, ciphertext);
  if (!opened) {
    // A failed authentication is all that can be seen of a wrong passphrase, another chip key or
    // altered bytes, so all three come back as WrongSecret. Other crypto errors keep their own
    // kind.
    if (opened.error() == crypto::CryptoError::Decryption) {
      return platform_fail(PlatformKeyError::Kind::WrongSecret);
    }
    return platform_fail(crypto_fail(opened.error()));
  }
  // The fixed-extent span below requires exactly 32 bytes behind the pointer.
  if (opened->size() != 32) return platform_fail(PlatformKeyError::malformed("master key length"));
  return crypto::Key32(std::span<const std::uint8_t, 32>(opened->data(), 32));
}

// An empty passphrase counts as none, so callers answer SecretRequired instead of deriving a key
// from nothing.
bool passphrase_given(const std::optional<ByteView>& p) noexcept {
  return p.has_value() && !p->empty();
}

}  // namespace

// Writes the tag and then the fields back to back without length prefixes. The decoder splits them
// by field size alone, so the order here and there must stay the same.
std::vector<std::uint8_t> encode_master_key_wrap(const MasterKeyWrap& wrap) {
  std::vector<std::uint8_t> out;
  auto put = [&out](const auto& field) { out.insert(out.end(), field.begin(), field.end()); };
  if (const auto* chip = std::get_if<ChipWrap>(&wrap.form)) {
    out.reserve(kChipWrapSize);
    out.push_back(kChipTag);
    put(chip->ephemeral_public);
    put(chip->nonce);
    put(chip->ciphertext);
  } else {
    const auto& pass = std::get<PassphraseWrap>(wrap.form);
    out.reserve(kPassphraseWrapSize);
    out.push_back(kPassphraseTag);
    put(pass.salt);
    put(pass.nonce);
    put(pass.ciphertext);
  }
  return out;
}

PlatformResult<MasterKeyWrap> decode_master_key_wrap(ByteView bytes) {
  // Reading starts past the tag byte. The helper does no bounds check of its own; it relies on the
  // total size having been compared before the first field is taken.
  std::size_t at = 1;
  auto take = [&bytes, &at](auto& field) {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at), field.size(), field.begin());
    at += field.size();
  };
  // Size is tested before the tag, so bytes[0] is not read from empty input. A chip wrap that is
  // one byte short matches neither branch and ends as malformed.
  if (bytes.size() == kChipWrapSize && bytes[0] == kChipTag) {
    ChipWrap w;
    take(w.ephemeral_public);
    take(w.nonce);
    take(w.ciphertext);
    // A bad point is refused while decoding, before a chip is asked to agree with it.
    if (!crypto::p256_check_point(w.ephemeral_public)) {
      return platform_fail(PlatformKeyError::malformed("P-256 public key"));
    }
    return MasterKeyWrap{w};
  }
  if (bytes.size() == kPassphraseWrapSize && bytes[0] == kPassphraseTag) {
    PassphraseWrap w;
    take(w.salt);
    take(w.nonce);
    take(w.ciphertext);
    return MasterKeyWrap{w};
  }
  return platform_fail(PlatformKeyError::malformed("wrapped master key"));
}

PlatformResult<MasterKeyWrap> decode_master_key_wrap(const proto::ChipEnvelope& envelope) {
  return decode_master_key_wrap(ByteView(envelope.wrapped_key));
}

// Needs only the chip's public key, not the chip. The ephemeral private half never enters the
// wrap, so afterwards the secret can be rebuilt only with the chip key.
PlatformResult<MasterKeyWrap> wrap_master_key_chip(ByteView chip_public,
                                                   const crypto::Key32& master_key) {
  // The agreement below checks the point.
  if (chip_public.size() != crypto::kP256PointSize) {
    return platform_fail(PlatformKeyError::malformed("P-256 public key"));
  }
  P256Point chip{};
  std::copy(chip_public.begin(), chip_public.end(), chip.begin());
  auto ephemeral = generate_software_key();
  if (!ephemeral) return platform_fail(ephemeral.error());
  auto z = (*ephemeral)->agree(chip);
  if (!z) return platform_fail(z.error());
  ChipWrap w;
  w.ephemeral_public = (*ephemeral)->public_key();
  // Releases the private half once the agreement is done. This empties the pointer inside the
  // result, so ephemeral must not be dereferenced below.
  ephemeral->reset();
  auto key = chip_wrap_key(w.ephemeral_public, chip, *z);
  if (!key) return platform_fail(key.error());
  auto nonce = crypto::random_nonce24();
  if (!nonce) return platform_fail(crypto_fail(nonce.error()));
  w.nonce = *nonce;
  auto sealed = seal_key(*key, w.nonce, kChipTag, master_key);
  if (!sealed) return platform_fail(sealed.error());
  w.ciphertext = *sealed;
  return MasterKeyWrap{w};
}

// The KDF parameters are not recorded in the wrap. Unwrapping with different ones derives a
// different key and ends in WrongSecret. An empty passphrase is refused by wrap_master_key, not
// here.
PlatformResult<MasterKeyWrap> wrap_master_key_passphrase(ByteView passphrase, KdfParams params,
                                                         const crypto::Key32& master_key) {
  PassphraseWrap w;
  if (auto r = crypto::random_fill(w.salt); !r) return platform_fail(crypto_fail(r.error()));
  auto key = crypto::derive_password_key(passphrase, w.salt, params);
  if (!key) return platform_fail(crypto_fail(key.error()));
  auto nonce = crypto::random_nonce24();
  if (!nonce) return platform_fail(crypto_fail(nonce.error()));
  w.nonce = *nonce;
  auto sealed = seal_key(*key, w.nonce, kPassphraseTag, master_key);
  if (!sealed) return platform_fail(sealed.error());
  w.ciphertext = *sealed;
  return MasterKeyWrap{w};
}

// The source has to fit the form: a passphrase for a chip wrap, or a chip key for a passphrase
// wrap, gives WrongMethod before any key is derived. The parameters matter only to the passphrase
// form.
PlatformResult<crypto::Key32> unwrap_master_key_with(const MasterKeyWrap& wrap, UnwrapSource source,
                                                     KdfParams params) {
  if (const auto* chip_form = std::get_if<ChipWrap>(&wrap.form)) {
    ChipKey* const* key_ptr = std::get_if<ChipKey*>(&source.source);
    if (key_ptr == nullptr || *key_ptr == nullptr)
      return platform_fail(PlatformKeyError::Kind::WrongMethod);
    ChipKey& chip_key = **key_ptr;
    auto z = chip_key.agree(chip_form->ephemeral_public);
    if (!z) return platform_fail(z.error());
    auto key = chip_wrap_key(chip_form->ephemeral_public, chip_key.public_key(), *z);
    if (!key) return platform_fail(key.error());
    return open_key(*key, chip_form->nonce, kChipTag, chip_form->ciphertext);
  }
  const auto& pass_form = std::get<PassphraseWrap>(wrap.form);
  const ByteView* passphrase = std::get_if<ByteView>(&source.source);
  if (passphrase == nullptr) return platform_fail(PlatformKeyError::Kind::WrongMethod);
  auto key = crypto::derive_password_key(*passphrase, pass_form.salt, params);
  if (!key) return platform_fail(crypto_fail(key.error()));
  return open_key(*key, pass_form.nonce, kPassphraseTag, pass_form.ciphertext);
}

PlatformResult<crypto::Key32> unwrap_with_default_kdf(const MasterKeyWrap& wrap,
                                                      UnwrapSource source) {
  return unwrap_master_key_with(wrap, source, kDefaultKdfParams);
}

// Returns a new random master key together with its wrap. Without a chip a passphrase is required;
// with one, the passphrase is not looked at.
PlatformResult<WrappedMasterKey> wrap_master_key(SecureChip* chip, std::string_view key_name,
                                                 std::optional<ByteView> passphrase) {
  if (chip == nullptr) {
    if (!passphrase_given(passphrase)) return platform_fail(PlatformKeyError::Kind::SecretRequired);
    auto master = crypto::random_key32();
    if (!master) return platform_fail(crypto_fail(master.error()));
    auto wrap = wrap_master_key_passphrase(*passphrase, kDefaultKdfParams, *master);
    if (!wrap) return platform_fail(wrap.error());
    return WrappedMasterKey{std::nullopt, std::move(*master), *wrap, true};
  }

  // The name and the chip are checked before create_key, so these failures leave no key behind.
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  if (!chip->available())
    return platform_fail(PlatformKeyError::unavailable("secure chip not usable"));
  auto created = chip->create_key(key_name);
  if (!created) return platform_fail(created.error());
  std::unique_ptr<ChipKey> chip_key = std::move(*created);

  // From here on every failure deletes the new key first.
  auto fail = [&chip_key](PlatformKeyError e) -> PlatformResult<WrappedMasterKey> {
    (void)delete_chip_key(std::move(chip_key));
    return platform_fail(e);
  };
  // This can be asked only once the key exists, so a refusal here has to delete it again.
  if (!chip_key->is_hardware_backed())
    return fail(PlatformKeyError::of(PlatformKeyError::Kind::NotHardwareBacked));
  auto master = crypto::random_key32();
  if (!master) return fail(crypto_fail(master.error()));
  auto wrap = wrap_master_key_chip(chip_key->public_key(), *master);
  if (!wrap) return fail(wrap.error());
  // Opens the new wrap through the chip before handing it out. A chip that could not repeat the
  // agreement would otherwise leave a master key that nobody can recover.
  auto check = unwrap_master_key_with(*wrap, UnwrapSource::chip(*chip_key), kDefaultKdfParams);
  if (!check) return fail(check.error());
  if (!(*check == *master)) return fail(PlatformKeyError::of(PlatformKeyError::Kind::WrongSecret));
  auto attestation = chip_key->attestation();
  if (!attestation) return fail(attestation.error());
  // Dropping the object closes its handles; the stored key stays.
  chip_key.reset();
  return WrappedMasterKey{std::move(*attestation), std::move(*master), *wrap, false};
}

// The form of the wrap decides: a passphrase wrap opens by passphrase even if a chip is given, and
// a chip wrap ignores the passphrase.
PlatformResult<crypto::Key32> unwrap_master_key(const MasterKeyWrap& wrap, SecureChip* chip,
                                                std::string_view key_name,
                                                std::optional<ByteView> passphrase) {
  if (!wrap.is_chip()) {
    if (!passphrase_given(passphrase)) return platform_fail(PlatformKeyError::Kind::SecretRequired);
    return unwrap_master_key_with(wrap, UnwrapSource::passphrase(*passphrase), kDefaultKdfParams);
  }
  if (chip == nullptr) {
    return platform_fail(PlatformKeyError::unavailable(
        "master key is hardware-wrapped but no secure chip is available"));
  }
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  auto key = chip->open_key(key_name);
  if (!key) return platform_fail(key.error());
  // The source holds a plain pointer to the chip key, which stays valid because key owns it until
  // this function returns.
  return unwrap_master_key_with(wrap, UnwrapSource::chip(**key), kDefaultKdfParams);
}

// Once the key is gone, wraps made to it can no longer be opened. If the key cannot be opened,
// that error is returned and nothing is deleted.
PlatformResult<void> delete_master_chip_key(SecureChip& chip, std::string_view key_name) {
  if (auto r = check_key_name(key_name); !r) return platform_fail(r.error());
  auto key = chip.open_key(key_name);
  if (!key) return platform_fail(key.error());
  return delete_chip_key(std::move(*key));
}

}  // namespace vantrel::platform
