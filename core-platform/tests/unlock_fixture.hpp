#pragma once
// Unlock files for tests: a sealed file of either inner kind with chosen slots, its seal key,
// and the raw encoding of any record (valid or not) behind the header.

#include <cstring>

#include "vantrel/crypto/primitives/aead.hpp"
#include "vantrel/platform/software/software_key.hpp"
#include "vantrel/platform/unlock_file.hpp"

namespace vantrel::platform::testing {

inline UnlockSlot password_slot(std::uint8_t id) {
  UnlockSlot s;
  s.id.fill(id);
  s.kind = PasswordSlot{true, {}};
  s.name = "password";
  s.created = 1700000000 + id;
  s.slot_public.fill(0x11);
  s.ephemeral_public.fill(0x22);
  s.nonce.fill(0x33);
  s.sealed_seal_key.assign(48, id);
  return s;
}

inline UnlockSlot platform_slot(std::uint8_t id) {
  UnlockSlot s = password_slot(id);
  PlatformSlot p;
  p.key_name = "hello-key";
  p.challenge.fill(0x44);
  s.kind = p;
  s.name = "this device";
  return s;
}

inline UnlockSlot security_key_slot(std::uint8_t id, std::uint8_t credential) {
  UnlockSlot s = password_slot(id);
  SecurityKeySlot k;
  k.credential_id.assign(16, credential);
  const auto key = *generate_software_key();
  k.public_key.assign(key->public_key().begin(), key->public_key().end());
  k.user_verified = true;
  s.kind = k;
  s.name = "security key";
  return s;
}

// A chip-form wrap of a random key to a throwaway software key.
inline MasterKeyWrap sample_chip_wrap() {
  auto chip = *generate_software_key();
  return *wrap_master_key_chip(chip->public_key(), *crypto::random_key32());
}

struct SealedFile {
  UnlockFile file;
  crypto::Key32 seal_key;
  crypto::Key32 master_key;
  std::optional<MasterKeyWrap> wrap;
};

// Inner kind 2 (the master key) unless a chip wrap and its key name are given.
inline SealedFile sealed_file(std::vector<UnlockSlot> slots,
                              std::optional<MasterKeyWrap> wrap = std::nullopt,
                              std::string key_name = "") {
  SealedFile out;
  out.seal_key = *crypto::random_key32();
  out.master_key = *crypto::random_key32();
  out.wrap = wrap;
  UnlockFile& f = out.file;
  f.key_name = key_name;
  f.inner_kind = wrap ? kInnerChipWrap : kInnerMasterKey;
  f.prf_seed.fill(0x5E);
  f.nonce = *crypto::random_nonce24();
  f.slots = std::move(slots);
  const auto ad = unlock_seal_aad(f);
  std::vector<std::uint8_t> inner = wrap ? encode_master_key_wrap(*wrap)
                                         : std::vector<std::uint8_t>(out.master_key.bytes().begin(),
                                                                     out.master_key.bytes().end());
  f.sealed_inner = *crypto::aead_seal(out.seal_key.view(), f.nonce, ad, inner);
  return out;
}

// The header and the record's encoding, with none of the reader's checks.
inline std::vector<std::uint8_t> raw_unlock_bytes(const UnlockFile& f,
                                                  std::uint8_t version = kUnlockFileVersion) {
  proto::Bytes out(kUnlockFileMagic.begin(), kUnlockFileMagic.end());
  out.push_back(version);
  (void)proto::encode_into(out, f);
  return out;
}

}  // namespace vantrel::platform::testing
