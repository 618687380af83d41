/*
 * Derives digests that tie an identity key to a handle, and from them the short fingerprint in
 * user addresses, the safety number of two users and the check of a scanned safety code.
 * Fingerprints use the first 8 digest bytes; safety codes compare full digests.
 */
#include "vantrel/crypto/identity/user_digest.hpp"

#include <algorithm>

namespace vantrel::crypto {

Digest32 user_fp_digest(IdentityKeyBytes identity_key, std::string_view handle) noexcept {
  const ByteView parts[] = {identity_key, proto::as_bytes(handle)};
  return blake3_derive_key_parts(kUserFpLabel, parts).bytes();
}

proto::UserAddress user_fingerprint(IdentityKeyBytes identity_key, std::string handle) {
  // The digest must be taken before the handle is moved into the result.
  const Digest32 d = user_fp_digest(identity_key, handle);
  proto::UserAddress out;
  out.fingerprint = proto::fingerprint_from_prefix(std::span<const std::uint8_t, 8>(d.data(), 8));
  out.handle = std::move(handle);
  return out;
}

bool verify_user_fingerprint(const proto::UserAddress& address,
                             IdentityKeyBytes identity_key) noexcept {
  const Digest32 d = user_fp_digest(identity_key, address.handle);
  return proto::fingerprint_from_prefix(std::span<const std::uint8_t, 8>(d.data(), 8)) ==
         address.fingerprint;
}

proto::SafetyNumber safety_number(const Digest32& a, const Digest32& b) noexcept {
  // Putting the smaller digest first gives both users the same number, whichever order they pass
  // the two in.
  const bool swap = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
  const Digest32& lo = swap ? b : a;
  const Digest32& hi = swap ? a : b;
  const ByteView parts[] = {lo, hi};
  return proto::safety_number_from_derived(
      blake3_derive_key_parts(kSafetyNumberLabel, parts).bytes());
}

std::expected<bool, MalformedSafetyCode> check_safety_code(
    ByteView payload, const Digest32& expected_shown_by,
    const Digest32& expected_shown_to) noexcept {
  if (payload.size() != proto::kSafetyCodeLen || payload[0] != proto::kSafetyCodeFormat) {
    return std::unexpected(MalformedSafetyCode{});
  }
  // After the format byte, bytes 1 to 32 hold the shower's digest and 33 to 64 the other's. A
  // mismatch is false, not an error.
  const bool by = constant_time_eq(payload.subspan(1, 32), expected_shown_by);
  const bool to = constant_time_eq(payload.subspan(33, 32), expected_shown_to);
  return by && to;
}

}  // namespace vantrel::crypto
