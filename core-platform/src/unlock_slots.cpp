/*
 * Seals a master key, or a chip wrap of one, under a random seal key, and stores that seal key
 * once per unlock slot so that the secret of one slot is enough to open the file. A slot secret
 * comes from a password, a platform authenticator's signature or a security key's PRF output, and
 * is stretched into an X25519 key pair whose public half stays in the slot. open_unlock_slot turns
 * a secret back into the seal key. Changes to a file end in seal_unlock_slots, which draws a new
 * seal key and wraps it to the stored public halves, so kept slots need no secret again.
 */
#include "vantrel/platform/unlock_slots.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/password_key.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"
#include "vantrel/crypto/sealing/associated_data.hpp"

namespace vantrel::platform {

namespace {

using crypto::Key32;
using Public32 = std::array<std::uint8_t, 32>;

PlatformKeyError crypto_fail(crypto::CryptoError e) { return PlatformKeyError::crypto_error(e); }

// Makes a view and copies nothing, so the string must outlive the result. The security key calls
// below keep their JSON in a local variable for this reason.
ByteView text_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads the ID as a little-endian number for the associated data: bytes 01 02 followed by zeros
// give 0x0201, which is 513. The shift by 8 * i is defined only while an ID has at most 8 bytes.
std::uint64_t id_value(const SlotId& id) noexcept {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < id.size(); ++i) v |= std::uint64_t{id[i]} << (8 * i);
  return v;
}

// W = HKDF-SHA256(salt = ephemeral || slot public, ikm = Z, info = "vantrel/v1/unlock-slot").
PlatformResult<Key32> wrap_key(const Public32& ephemeral, const Public32& slot_public,
                               const crypto::SharedSecret32& z) {
  // The two 32-byte halves fill the 64 bytes exactly. Sealing and opening both come through here,
  // so the order of the halves is the same on both sides; swapping it would make existing slots
  // fail to open.
  std::array<std::uint8_t, 64> salt{};
  std::copy(ephemeral.begin(), ephemeral.end(), salt.begin());
  std::copy(slot_public.begin(), slot_public.end(), salt.begin() + 32);
  auto w = crypto::hkdf_sha256_32(ByteView(salt), z.view(), text_bytes(kUnlockSlotLabel));
  if (!w) return platform_fail(crypto_fail(w.error()));
  return std::move(*w);
}

// The checks make_unlock_slot makes of a slot's fields.
PlatformResult<void> check_slot_fields(const UnlockSlotKind& kind, const std::string& name) {
  // The limit counts bytes, not characters: ten letters of two UTF-8 bytes each count as 20.
  if (name.size() > kMaxSlotNameBytes)
    return platform_fail(PlatformKeyError::malformed("unlock slot name"));
  if (const auto* platform = std::get_if<PlatformSlot>(&kind);
      platform != nullptr && !check_key_name(platform->key_name)) {
    return platform_fail(PlatformKeyError::malformed("unlock slot"));
  }
  if (const auto* key = std::get_if<SecurityKeySlot>(&kind)) {
    // The length is tested first, so the point check below only sees a key of the right size.
    if (key->credential_id.empty() || key->credential_id.size() > kMaxCredentialId ||
        key->public_key.size() != crypto::kP256PointSize) {
      return platform_fail(PlatformKeyError::malformed("unlock slot"));
    }
    if (!crypto::p256_check_point(key->public_key))
      return platform_fail(PlatformKeyError::malformed("P-256 public key"));
  }
  return {};
}

// Gives the public half that a new slot stores. open_unlock_slot repeats the same derivation from
// the secret and compares the result with it.
PlatformResult<Public32> slot_public_of(const SlotId& id, const UnlockSlotKind& kind,
                                        const Key32& secret) {
  auto s = unlock_slot_key(id, unlock_slot_kind_byte(kind), secret);
  if (!s) return platform_fail(s.error());
  return crypto::x25519_public_key(s->view());
}

// The inner value and key name must agree, and the slots number 1 to 16; checked before any draw.
PlatformResult<void> check_seal_inputs(std::string_view key_name, const UnlockInner& inner,
                                       std::size_t count) {
  // A chip wrap needs the name of the chip key that can undo it, while a bare master key must come
  // with an empty name. Mixing the two is refused.
  if (const auto* wrap = std::get_if<MasterKeyWrap>(&inner)) {
    if (!wrap->is_chip()) return platform_fail(PlatformKeyError::malformed("unlock inner wrap"));
    if (!check_key_name(key_name)) return platform_fail(PlatformKeyError::Kind::InvalidName);
  } else if (!key_name.empty()) {
    return platform_fail(PlatformKeyError::Kind::InvalidName);
  }
  // Zero slots would leave a file whose seal key no secret could recover.
  if (count < 1 || count > kMaxUnlockSlots)
    return platform_fail(PlatformKeyError::malformed("unlock slot count"));
  return {};
}

}  // namespace

// The byte is the position in the variant plus one, so the first alternative gives 1. It goes into
// the slot key derivation, so reordering the alternatives would change the keys of slots already
// written.
std::uint8_t unlock_slot_kind_byte(const UnlockSlotKind& kind) noexcept {
  return static_cast<std::uint8_t>(kind.index() + 1);
}

// Uses the ID as HKDF salt and the secret as key material, with the label and the kind byte as
// info. The same secret therefore gives unrelated keys in two slots with different IDs, or under
// two different kinds.
PlatformResult<Key32> unlock_slot_key(const SlotId& id, std::uint8_t kind_byte,
                                      const Key32& secret) {
  std::array<std::uint8_t, kUnlockSlotKeyLabel.size() + 1> info{};
  std::copy(kUnlockSlotKeyLabel.begin(), kUnlockSlotKeyLabel.end(), info.begin());
  info.back() = kind_byte;
  Key32 out;
  if (auto r = crypto::hkdf_sha256_into(ByteView(id), secret.view(), info, out.writable()); !r) {
    return platform_fail(crypto_fail(r.error()));
  }
  return out;
}

// Builds the associated data that ties a slot's ID, kind, name and creation time to its sealed
// seal key. If one of them differs when the slot is opened, the AEAD check fails even with the
// right secret.
PlatformResult<std::vector<std::uint8_t>> unlock_slot_aad(const SlotId& id,
                                                          const UnlockSlotKind& kind,
                                                          const std::string& name,
                                                          std::uint64_t created) {
  auto ad = crypto::unlock_slot_ad(id_value(id), kind, name, created);
  if (!ad) return platform_fail(PlatformKeyError::malformed("unlock slot"));
  return std::vector<std::uint8_t>(ad->begin(), ad->end());
}

// Wraps the seal key to a slot's public half with a one-time X25519 key. It needs the public half
// only, which is what lets seal_unlock_slots renew kept slots without their secrets.
PlatformResult<UnlockSlot> make_unlock_slot(const SlotId& id, const UnlockSlotKind& kind,
                                            const std::string& name, std::uint64_t created,
                                            const Public32& slot_public, const Key32& seal_key) {
  if (auto r = check_slot_fields(kind, name); !r) return platform_fail(r.error());
  auto ad = unlock_slot_aad(id, kind, name, created);
  if (!ad) return platform_fail(ad.error());
  // The private half of this pair lives only in this call. The slot keeps the public half, from
  // which the owner of the slot key can reach the same shared secret.
  auto e = crypto::random_key32();
  if (!e) return platform_fail(crypto_fail(e.error()));
  const Public32 ephemeral = crypto::x25519_public_key(e->view());
  auto z = crypto::x25519_agree(e->view(), slot_public);
  if (!z) return platform_fail(crypto_fail(z.error()));
  auto w = wrap_key(ephemeral, slot_public, *z);
  if (!w) return platform_fail(w.error());
  auto nonce = crypto::random_nonce24();
  if (!nonce) return platform_fail(crypto_fail(nonce.error()));
  // The seal key is the plaintext here, and w, derived from the key agreement, is the key that
  // encrypts it.
  auto sealed = crypto::aead_seal(w->view(), *nonce, *ad, seal_key.view());
  if (!sealed) return platform_fail(crypto_fail(sealed.error()));
  UnlockSlot slot;
  slot.id = id;
  slot.kind = kind;
  slot.name = name;
  slot.created = created;
  slot.slot_public = slot_public;
  slot.ephemeral_public = ephemeral;
  slot.nonce = *nonce;
  slot.sealed_seal_key = std::move(*sealed);
  return slot;
}

// Recovers the seal key from one slot's secret. An unknown ID gives the same WrongSecret as a
// wrong secret, so the caller can't tell the two apart from the error.
PlatformResult<Key32> open_unlock_slot(const UnlockFile& file, const SlotId& id,
                                       const Key32& secret) {
  const UnlockSlot* slot = find_slot_by_id(file, id);
  if (slot == nullptr) return platform_fail(PlatformKeyError::Kind::WrongSecret);
  auto s = unlock_slot_key(id, unlock_slot_kind_byte(slot->kind), secret);
  if (!s) return platform_fail(s.error());
  const Public32 derived = crypto::x25519_public_key(s->view());
  // A wrong secret derives a different public key, so it is caught here before the key agreement
  // and the decryption are tried.
  if (!crypto::constant_time_eq(derived, slot->slot_public))
    return platform_fail(PlatformKeyError::Kind::WrongSecret);
  // Mirrors the agreement in make_unlock_slot: there the ephemeral private key met the slot public
  // key, here the slot private key meets the ephemeral public key, and both give the same z.
  auto z = crypto::x25519_agree(s->view(), slot->ephemeral_public);
  if (!z) return platform_fail(crypto_fail(z.error()));
  auto w = wrap_key(slot->ephemeral_public, slot->slot_public, *z);
  if (!w) return platform_fail(w.error());
  auto ad = unlock_slot_aad(slot->id, slot->kind, slot->name, slot->created);
  if (!ad) return platform_fail(ad.error());
  auto plain = crypto::aead_open(w->view(), slot->nonce, *ad, slot->sealed_seal_key);
  // The secret has already matched the public half, so a failure here means that the stored slot
  // data doesn't fit together, for instance because the name was changed without sealing again. It
  // is still reported as WrongSecret.
  if (!plain) return platform_fail(PlatformKeyError::Kind::WrongSecret);
  // The span below has a fixed extent of 32 and would read that many bytes whatever the vector
  // holds, so the length must be settled first.
  if (plain->size() != 32) return platform_fail(PlatformKeyError::malformed("key length"));
  return Key32(std::span<const std::uint8_t, 32>(plain->data(), 32));
}

// Builds a complete file from its parts, with the kept slots first and the new ones after them in
// the order given. On an error nothing of the half-built file is returned. The caller receives the
// seal key next to the file and can use it for later changes.
PlatformResult<SealedUnlockFile> seal_unlock_slots(std::string_view key_name,
                                                   const UnlockInner& inner,
                                                   const Public32& prf_seed,
                                                   std::span<const UnlockSlot> kept,
                                                   std::span<const NewUnlockSlot> new_slots) {
  const std::size_t count = kept.size() + new_slots.size();
  if (auto r = check_seal_inputs(key_name, inner, count); !r) return platform_fail(r.error());
  // Stays null for a bare master key; the inner kind and the plaintext below are both chosen by
  // this pointer.
  const auto* wrap = std::get_if<MasterKeyWrap>(&inner);

  SealedUnlockFile out;
  // A new seal key is drawn on each call, so the seal key of an earlier file, or a slot that was
  // left out of kept, does not open the new one.
  auto seal_key = crypto::random_key32();
  if (!seal_key) return platform_fail(crypto_fail(seal_key.error()));
  out.seal_key = std::move(*seal_key);
  UnlockFile& file = out.file;
  file.key_name = std::string(key_name);
  file.inner_kind = wrap != nullptr ? kInnerChipWrap : kInnerMasterKey;
  file.prf_seed = prf_seed;
  file.slots.reserve(count);
  // A kept slot retains its ID, kind, name, time and public half, while its ephemeral key, nonce
  // and sealed seal key are made anew.
  for (const UnlockSlot& old : kept) {
    auto slot =
        make_unlock_slot(old.id, old.kind, old.name, old.created, old.slot_public, out.seal_key);
    if (!slot) return platform_fail(slot.error());
    file.slots.push_back(std::move(*slot));
  }
  for (const NewUnlockSlot& fresh : new_slots) {
    SlotId id{};
    // Draws again while the ID is already taken. The kept slots and the earlier new ones are in
    // file.slots by now, so a new ID can't collide with either; this is why the kept slots are
    // added first.
    do {
      if (auto r = crypto::random_fill(id); !r) return platform_fail(crypto_fail(r.error()));
    } while (find_slot_by_id(file, id) != nullptr);
    auto slot_public = slot_public_of(id, fresh.kind, fresh.secret);
    if (!slot_public) return platform_fail(slot_public.error());
    auto slot =
        make_unlock_slot(id, fresh.kind, fresh.name, fresh.created, *slot_public, out.seal_key);
    if (!slot) return platform_fail(slot.error());
    file.slots.push_back(std::move(*slot));
  }

  auto nonce = crypto::random_nonce24();
  if (!nonce) return platform_fail(crypto_fail(nonce.error()));
  file.nonce = *nonce;
  // Computed from the file itself, so the key name, inner kind, seed, slots and nonce are set
  // beforehand. Setting one of them after this point could leave the seal not matching its file.
  const auto ad = unlock_seal_aad(file);
  crypto::SecretBytes plain;
  if (wrap != nullptr) {
    const auto encoded = encode_master_key_wrap(*wrap);
    plain.assign(encoded.begin(), encoded.end());
  } else {
    // A null wrap means that inner holds the other alternative, the bare 32-byte key.
    const auto& key = std::get<Key32>(inner);
    plain.assign(key.bytes().begin(), key.bytes().end());
  }
  auto sealed = crypto::aead_seal(out.seal_key.view(), file.nonce, ad, plain);
  if (!sealed) return platform_fail(crypto_fail(sealed.error()));
  file.sealed_inner = std::move(*sealed);
  // The finished file has to pass the general file check before the caller sees it, so a result
  // that breaks those rules becomes an error here instead of being written out.
  if (auto r = check_unlock_file(file); !r) return platform_fail(r.error());
  return out;
}

// Starts a new file with a random PRF seed. Because the seed is drawn in here, a security key
// secret that was made from a seed chosen beforehand belongs in a direct call to seal_unlock_slots
// with that seed.
PlatformResult<SealedUnlockFile> create_unlock_slots(std::string_view key_name,
                                                     const UnlockInner& inner,
                                                     std::span<const NewUnlockSlot> new_slots) {
  // seal_unlock_slots makes the same check again; doing it here as well refuses bad input before
  // the seed is drawn.
  if (auto r = check_seal_inputs(key_name, inner, new_slots.size()); !r)
    return platform_fail(r.error());
  Public32 prf_seed{};
  if (auto r = crypto::random_fill(prf_seed); !r) return platform_fail(crypto_fail(r.error()));
  return seal_unlock_slots(key_name, inner, prf_seed, {}, new_slots);
}

// Replaces the inner value and its key name. Opening the old seal only proves that seal_key
// belongs to this file; the value it yields is dropped in favour of new_inner.
PlatformResult<SealedUnlockFile> reseal_unlock_slots(const UnlockFile& file, const Key32& seal_key,
                                                     std::string_view new_key_name,
                                                     const UnlockInner& new_inner,
                                                     const KeepSlot& keep,
                                                     std::span<const NewUnlockSlot> new_slots) {
  auto opened = open_unlock_seal(file, seal_key);
  if (!opened) return platform_fail(opened.error());
  std::vector<UnlockSlot> kept;
  // Copies the slots for which keep returns true, in file order. If it keeps none and new_slots is
  // empty, the count check in seal_unlock_slots refuses the result.
  std::copy_if(file.slots.begin(), file.slots.end(), std::back_inserter(kept), keep);
  return seal_unlock_slots(new_key_name, new_inner, file.prf_seed, kept, new_slots);
}

// Changes the set of slots and nothing else: the inner value just opened goes back in under the
// same key name. The PRF seed is carried over too, because a new seed would change the PRF output
// of each security key slot and lock it.
PlatformResult<SealedUnlockFile> rewrite_unlock_slots(const UnlockFile& file, const Key32& seal_key,
                                                      const KeepSlot& keep,
                                                      std::span<const NewUnlockSlot> new_slots) {
  auto opened = open_unlock_seal(file, seal_key);
  if (!opened) return platform_fail(opened.error());
  std::vector<UnlockSlot> kept;
  std::copy_if(file.slots.begin(), file.slots.end(), std::back_inserter(kept), keep);
  return seal_unlock_slots(file.key_name, *opened, file.prf_seed, kept, new_slots);
}

// The name is part of the slot's associated data, so it can't be edited in place; the whole file
// is sealed again. A wrong seal key is reported before an unknown ID.
PlatformResult<SealedUnlockFile> rename_unlock_slot(const UnlockFile& file, const Key32& seal_key,
                                                    const SlotId& id, std::string new_name) {
  if (new_name.size() > kMaxSlotNameBytes)
    return platform_fail(PlatformKeyError::malformed("unlock slot name"));
  auto opened = open_unlock_seal(file, seal_key);
  if (!opened) return platform_fail(opened.error());
  if (find_slot_by_id(file, id) == nullptr) return platform_fail(PlatformKeyError::Kind::NotFound);
  std::vector<UnlockSlot> kept = file.slots;
  for (UnlockSlot& slot : kept) {
    // The name is moved into the slot that matches, so this relies on slot IDs being unique within
    // a file.
    if (slot.id == id) slot.name = std::move(new_name);
  }
  return seal_unlock_slots(file.key_name, *opened, file.prf_seed, kept, {});
}

// The salt is random for each slot, so the same password gives a different secret in another slot.
// The flag is only stored here and plays no part in the key derivation.
PlatformResult<PasswordSlot> new_password_slot(bool flag) {
  PasswordSlot slot;
  slot.flag = flag;
  if (auto r = crypto::random_fill(slot.salt); !r) return platform_fail(crypto_fail(r.error()));
  return slot;
}

// Refuses a slot of another kind with WrongMethod, and a missing or empty password with
// SecretRequired. The salt comes from the slot but the KDF cost comes from a constant, so changing
// kDefaultKdfParams would change the secrets of existing password slots.
PlatformResult<Key32> unlock_slot_password_key(const UnlockSlotKind& kind,
                                               std::optional<ByteView> password) {
  const auto* slot = std::get_if<PasswordSlot>(&kind);
  if (slot == nullptr) return platform_fail(PlatformKeyError::Kind::WrongMethod);
  if (!password || password->empty()) return platform_fail(PlatformKeyError::Kind::SecretRequired);
  auto secret = crypto::derive_password_key(*password, slot->salt, kDefaultKdfParams);
  if (!secret) return platform_fail(crypto_fail(secret.error()));
  return std::move(*secret);
}

// Picks a random key name and challenge but creates no key yet; enroll_platform_slot does that.
// The name is the prefix followed by 16 hex digits.
PlatformResult<PlatformSlot> new_platform_slot() {
  std::array<std::uint8_t, 8> name_bytes{};
  PlatformSlot slot;
  if (auto r = crypto::random_fill(name_bytes); !r) return platform_fail(crypto_fail(r.error()));
  if (auto r = crypto::random_fill(slot.challenge); !r)
    return platform_fail(crypto_fail(r.error()));
  static constexpr char kHex[] = "0123456789abcdef";
  slot.key_name = "vantrel-unlock-";
  for (const std::uint8_t b : name_bytes) {
    // The high half of the byte comes first, so 0xA7 is written as "a7".
    slot.key_name.push_back(kHex[b >> 4]);
    slot.key_name.push_back(kHex[b & 0x0F]);
  }
  return slot;
}

// Uses the signature over a fixed message as key material. This works only if the authenticator
// returns the same bytes each time it signs that message; a scheme with a random part would give a
// different secret on each unlock.
PlatformResult<Key32> platform_slot_key(PlatformAuthenticator& hello, const UnlockSlotKind& kind) {
  const auto* slot = std::get_if<PlatformSlot>(&kind);
  if (slot == nullptr) return platform_fail(PlatformKeyError::malformed("platform slot"));
  std::array<std::uint8_t, kUnlockPlatformLabel.size() + 32> message{};
  std::copy(kUnlockPlatformLabel.begin(), kUnlockPlatformLabel.end(), message.begin());
  std::copy(slot->challenge.begin(), slot->challenge.end(),
            message.begin() + kUnlockPlatformLabel.size());
  auto signature = hello.sign(slot->key_name, message);
  if (!signature) return platform_fail(signature.error());
  // The challenge and the label are not secret, so a secret derived from an empty signature could
  // be computed by anyone who has the file.
  if (signature->empty())
    return platform_fail(PlatformKeyError::malformed("platform authenticator output"));
  auto secret = crypto::hkdf_sha256_32(ByteView(slot->challenge), *signature,
                                       text_bytes(kUnlockPlatformLabel));
  if (!secret) return platform_fail(crypto_fail(secret.error()));
  return std::move(*secret);
}

// The key must exist before platform_slot_key can sign with it. If signing fails, the new key is
// deleted again so that no key without a slot stays behind; the outcome of that deletion is
// ignored and the signing error is returned.
PlatformResult<EnrolledSlot<PlatformSlot>> enroll_platform_slot(PlatformAuthenticator& hello) {
  auto slot = new_platform_slot();
  if (!slot) return platform_fail(slot.error());
  if (auto r = hello.create_key(slot->key_name); !r) return platform_fail(r.error());
  auto secret = platform_slot_key(hello, UnlockSlotKind{*slot});
  if (!secret) {
    (void)hello.delete_key(slot->key_name);
    return platform_fail(secret.error());
  }
  return EnrolledSlot<PlatformSlot>{std::move(*slot), std::move(*secret)};
}

// Slots of other kinds own no platform key and count as success, so a caller may pass the kind of
// whatever slot it removes.
PlatformResult<void> remove_platform_slot_key(PlatformAuthenticator& hello,
                                              const UnlockSlotKind& kind) {
  const auto* slot = std::get_if<PlatformSlot>(&kind);
  if (slot == nullptr) return {};
  return hello.delete_key(slot->key_name);
}

// Derives one PRF input for the whole file from its seed. Enrolment must be given this value for
// the same seed that the file stores, since unlock_with_security_key recomputes it and a different
// input yields a different secret.
Public32 security_key_prf_salt(const Public32& prf_seed) {
  std::array<std::uint8_t, kUnlockSecurityKeyLabel.size() + 32> joined{};
  std::copy(kUnlockSecurityKeyLabel.begin(), kUnlockSecurityKeyLabel.end(), joined.begin());
  std::copy(prf_seed.begin(), prf_seed.end(), joined.begin() + kUnlockSecurityKeyLabel.size());
  return crypto::sha256(joined);
}

// Makes a credential and then asks it for an assertion, because the slot secret is the PRF output
// and that is read from an assertion. Both answers are verified before a slot is returned.
PlatformResult<EnrolledSlot<SecurityKeySlot>> enroll_security_key_slot(
    SecurityKeyAuthenticator& authenticator, std::span<const std::uint8_t, 32> user_handle,
    std::string_view user_name, const Public32& prf_salt, std::span<const CredentialId> exclude) {
  Public32 challenge{};
  if (auto r = crypto::random_fill(challenge); !r) return platform_fail(crypto_fail(r.error()));
  auto create_json = client_data_json(false, challenge, kUnlockRpId);
  if (!create_json) return platform_fail(create_json.error());
  const MakeCredentialRequest make{
      kUnlockRpId, kUnlockRpName, user_handle, user_name, text_bytes(*create_json),
      exclude,     true,          true};
  auto credential = webauthn_make_credential(authenticator, make);
  if (!credential) return platform_fail(credential.error());
  if (auto r = verify_new_credential(kUnlockRpId, *credential); !r) return platform_fail(r.error());
  // Without PRF there would be no secret to derive, so the second device call is not made.
  if (!credential->prf_enabled) return platform_fail(PlatformKeyError::Kind::Unsupported);

  // The assertion gets its own challenge, so its signature covers different client data than the
  // creation did.
  if (auto r = crypto::random_fill(challenge); !r) return platform_fail(crypto_fail(r.error()));
  auto get_json = client_data_json(true, challenge, kUnlockRpId);
  if (!get_json) return platform_fail(get_json.error());
  const std::vector<CredentialId> allow = {credential->credential_id};
  const GetAssertionRequest get{kUnlockRpId,
                                allow,
                                text_bytes(*get_json),
                                std::span<const std::uint8_t, 32>(prf_salt),
                                UserVerification::Preferred,
                                true};
  auto assertion = webauthn_get_assertion(authenticator, get);
  if (!assertion) return platform_fail(assertion.error());
  // Checked against the public key just received, which shows that the stored key will verify
  // later answers from this credential.
  auto check = verify_assertion_signature(credential->public_key, kUnlockRpId,
                                          text_bytes(*get_json), *assertion);
  if (!check) return platform_fail(check.error());
  if (!assertion->prf_output) return platform_fail(PlatformKeyError::Kind::Unsupported);

  SecurityKeySlot kind;
  kind.credential_id = credential->credential_id;
  kind.public_key.assign(credential->public_key.begin(), credential->public_key.end());
  // Records whether the key verified the user in this assertion. unlock_with_security_key chooses
  // its own verification request from this value.
  kind.user_verified = check->user_verified;
  return EnrolledSlot<SecurityKeySlot>{std::move(kind), Key32(assertion->prf_output->view())};
}

std::vector<CredentialId> security_key_credentials(const UnlockFile& file) {
  std::vector<CredentialId> ids;
  for (const UnlockSlot& slot : file.slots) {
    if (const auto* key = std::get_if<SecurityKeySlot>(&slot.kind))
      ids.push_back(key->credential_id);
  }
  return ids;
}

// Offers all security key credentials of the file in one request and finds the slot from the
// credential that answers. The result is the slot's ID with its secret, the pair that
// open_unlock_slot takes.
PlatformResult<SecurityKeyUnlock> unlock_with_security_key(SecurityKeyAuthenticator& authenticator,
                                                           const UnlockFile& file) {
  const std::vector<CredentialId> allow = security_key_credentials(file);
  if (allow.empty()) return platform_fail(PlatformKeyError::Kind::NotFound);
  std::size_t verified = 0;
  for (const UnlockSlot& slot : file.slots) {
    if (const auto* key = std::get_if<SecurityKeySlot>(&slot.kind);
        key != nullptr && key->user_verified)
      ++verified;
  }
  // Asks for verification the way the slots were enrolled, because hmac-secret gives different
  // outputs with and without it. With two security key slots, two verified ones give Required,
  // none gives Discouraged, and one gives Preferred.
  const UserVerification uv = verified == allow.size() ? UserVerification::Required
                              : verified == 0          ? UserVerification::Discouraged
                                                       : UserVerification::Preferred;
  Public32 challenge{};
  if (auto r = crypto::random_fill(challenge); !r) return platform_fail(crypto_fail(r.error()));
  auto json = client_data_json(true, challenge, kUnlockRpId);
  if (!json) return platform_fail(json.error());
  const auto salt = security_key_prf_salt(file.prf_seed);
  const GetAssertionRequest get{
      kUnlockRpId, allow, text_bytes(*json), std::span<const std::uint8_t, 32>(salt), uv, true};
  auto assertion = webauthn_get_assertion(authenticator, get);
  if (!assertion) return platform_fail(assertion.error());

  const UnlockSlot* slot = nullptr;
  for (const UnlockSlot& s : file.slots) {
    const auto* key = std::get_if<SecurityKeySlot>(&s.kind);
    if (key != nullptr && key->credential_id == assertion->credential_id) {
      slot = &s;
      break;
    }
  }
  // An authenticator could answer with a credential that the file doesn't hold, and then there is
  // no public key to check it against.
  if (slot == nullptr) return platform_fail(PlatformKeyError::Kind::UnknownCredential);
  const auto& key = std::get<SecurityKeySlot>(slot->kind);
  // Tested before the signature so that a damaged key in the file is reported as a malformed file,
  // not as a malformed answer from the authenticator.
  if (!crypto::p256_check_point(key.public_key))
    return platform_fail(PlatformKeyError::malformed("P-256 public key"));
  auto check =
      verify_assertion_signature(key.public_key, kUnlockRpId, text_bytes(*json), *assertion);
  if (!check) return platform_fail(check.error());
  // Required verification that the answer says did not happen is refused, as a relying party must.
  if (uv == UserVerification::Required && !check->user_verified) {
    return platform_fail(PlatformKeyError::Kind::AuthenticatorRejected);
  }
  // A valid signature alone is not enough, since the slot secret consists of the PRF output.
  if (!assertion->prf_output) return platform_fail(PlatformKeyError::Kind::Unsupported);
  return SecurityKeyUnlock{slot->id, Key32(assertion->prf_output->view())};
}

}  // namespace vantrel::platform
