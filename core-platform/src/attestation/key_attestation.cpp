/*
 * Turns an attestation blob into a `KeyAttestation` in one forward walk over its DER. The `der`
 * readers take a span by reference and move it past what they consume, so the calls must follow
 * the order of the encoded fields. `split_attestation_chain` cuts the blob into certificates;
 * `read_key_attestation` then descends through the first one to the attestation extension and
 * collects the claims of its two authorization lists in one shared `ListClaims`. Until values are
 * copied into the result, everything is a view into the caller's blob, which must outlive it.
 */
#include "vantrel/platform/attestation/key_attestation.hpp"

#include <algorithm>

#include "vantrel/crypto/primitives/p256.hpp"

namespace vantrel::platform {

namespace der {
namespace {

std::unexpected<PlatformKeyError> der_fault() {
  return platform_fail(PlatformKeyError::malformed("attestation DER"));
}

}  // namespace

// Moves `in` past the header only on success; on a fault it stays where it was. The length is not
// compared with the bytes left, so a caller must do that before slicing the content.
PlatformResult<Header> der_read_header(std::span<const std::uint8_t>& in) {
  if (in.empty()) return der_fault();
  Header h;
  const std::uint8_t first = in[0];
  h.cls = static_cast<std::uint8_t>(first >> 6);
  h.constructed = (first & 0x20) != 0;
  h.tag = first & 0x1f;
  std::size_t pos = 1;
  // Low bits of 31 announce a tag number in base-128 groups, high bit set on all but the last. At
  // most four groups (28 bits) are taken, so the shift cannot overflow. BF 85 40 gives 5 * 128 +
  // 64 = 704.
  if (h.tag == 31) {
    std::uint32_t tag = 0;
    for (int i = 0;; ++i) {
      if (i == 4 || pos >= in.size()) return der_fault();
      const std::uint8_t b = in[pos++];
      tag = (tag << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    h.tag = tag;
  }
  if (pos >= in.size()) return der_fault();
  const std::uint8_t len = in[pos++];
  if (len < 0x80) {
    h.length = len;
  } else {
    // Long form: the low seven bits count the length bytes, so 82 01 0A means 266. A count of zero
    // is the indefinite form, which DER forbids.
    const std::size_t n = len & 0x7f;
    if (n == 0 || n > 4 || in.size() - pos < n) return der_fault();
    std::size_t value = 0;
    for (std::size_t i = 0; i < n; ++i) value = (value << 8) | in[pos++];
    h.length = value;
  }
  in = in.subspan(pos);
  return h;
}

PlatformResult<Element> der_read_element(std::span<const std::uint8_t>& in) {
  auto h = der_read_header(in);
  if (!h) return std::unexpected(h.error());
  if (h->length > in.size()) return der_fault();
  Element e{h->cls, h->constructed, h->tag, in.first(h->length)};
  in = in.subspan(h->length);
  return e;
}

// The element is consumed even when its tag does not match, so an optional field must be
// recognised by peeking before this call.
PlatformResult<std::span<const std::uint8_t>> der_expect(std::span<const std::uint8_t>& in,
                                                         bool constructed, std::uint32_t tag) {
  auto e = der_read_element(in);
  if (!e) return std::unexpected(e.error());
  if (e->cls != kUniversal || e->constructed != constructed || e->tag != tag) return der_fault();
  return e->content;
}

PlatformResult<std::uint64_t> der_read_unsigned(std::span<const std::uint8_t>& in,
                                                std::uint32_t tag) {
  auto content = der_expect(in, false, tag);
  if (!content) return std::unexpected(content.error());
  auto c = *content;
  // A set top bit would make the INTEGER negative, so it is refused along with empty content.
  if (c.empty() || (c[0] & 0x80) != 0) return der_fault();
  // The sign byte goes before the size check, so a full 64-bit value in nine bytes still fits; 00
  // 80 reads as 128.
  if (c.size() > 1 && c[0] == 0) c = c.subspan(1);
  if (c.size() > 8) return der_fault();
  std::uint64_t v = 0;
  for (auto b : c) v = (v << 8) | b;
  return v;
}

bool der_next_is_boolean(std::span<const std::uint8_t> in) noexcept {
  return !in.empty() && in[0] == 0x01;
}

}  // namespace der

namespace {

using Bytes = std::span<const std::uint8_t>;
using der::kContext;
using der::kUniversal;

constexpr std::uint32_t kTagBoolean = 1;
constexpr std::uint32_t kTagInteger = 2;
constexpr std::uint32_t kTagBitString = 3;
constexpr std::uint32_t kTagOctetString = 4;
constexpr std::uint32_t kTagOid = 6;
constexpr std::uint32_t kTagEnumerated = 10;
constexpr std::uint32_t kTagSequence = 16;

constexpr std::array<std::uint8_t, 10> kAttestationOid = {0x2B, 0x06, 0x01, 0x04, 0x01,
                                                          0xD6, 0x79, 0x02, 0x01, 0x11};

std::unexpected<PlatformKeyError> blob_fault() {
  return platform_fail(PlatformKeyError::malformed("attestation"));
}
std::unexpected<PlatformKeyError> der_fault() {
  return platform_fail(PlatformKeyError::malformed("attestation DER"));
}
std::unexpected<PlatformKeyError> no_extension() {
  return platform_fail(PlatformKeyError::malformed("attestation certificate"));
}

// Expands to several statements that declare `var` and `var_result`, so it needs a braced scope
// and a name unused there. This is why the switch cases below that use it have their own braces.
#define VANTREL_TRY_ASSIGN(var, expr)                              \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = *var##_result

// Clamps before narrowing: 256 cast directly to a byte would become 0, a known level, while
// clamp(256, 3) gives 3 and keeps 256 as the raw value.
ClampedLevel clamp(std::uint64_t raw, std::uint8_t max) {
  return {static_cast<std::uint8_t>(std::min<std::uint64_t>(raw, max)), raw};
}

// Filled across both lists. The two flags are only ever set, and an empty optional means that no
// list held the entry, which differs from a value of zero.
struct ListClaims {
  bool no_auth_required = false;
  bool user_auth_type = false;
  std::optional<ClampedLevel> boot_state;
  std::optional<bool> device_locked;
  std::optional<std::uint64_t> os_version;
  std::optional<std::uint64_t> os_patch_level;
};

PlatformResult<void> read_root_of_trust(Bytes content, ListClaims& claims) {
  VANTREL_TRY_ASSIGN(seq, der::der_expect(content, true, kTagSequence));
  VANTREL_TRY_ASSIGN(boot_key, der::der_expect(seq, false, kTagOctetString));
  (void)boot_key;
  VANTREL_TRY_ASSIGN(locked, der::der_expect(seq, false, kTagBoolean));
  VANTREL_TRY_ASSIGN(state, der::der_read_unsigned(seq, kTagEnumerated));
  // Claims are written only after every field has been read, so a fault leaves them as they were.
  // Any non-zero byte counts as locked.
  claims.device_locked = !locked.empty() && locked[0] != 0;
  claims.boot_state = clamp(state, 4);
  return {};
}

// One authorization list: the entries of interest overwrite what an earlier list gave.
PlatformResult<void> read_authorization_list(Bytes list, ListClaims& claims) {
  while (!list.empty()) {
    VANTREL_TRY_ASSIGN(entry, der::der_read_element(list));
    // Entries of another shape or an unlisted tag are skipped, not refused. The read above has
    // already shortened `list`, so `continue` still makes progress.
    if (entry.cls != kContext || !entry.constructed) continue;
    Bytes inner = entry.content;
    switch (entry.tag) {
      // For this tag and the next, presence alone is the claim; the content is not read.
      case 503:
        claims.no_auth_required = true;
        break;
      case 504:
        claims.user_auth_type = true;
        break;
      case 704: {
        auto ok = read_root_of_trust(inner, claims);
        if (!ok) return ok;
        break;
      }
      case 705: {
        VANTREL_TRY_ASSIGN(v, der::der_read_unsigned(inner, kTagInteger));
        claims.os_version = v;
        break;
      }
      case 706: {
        VANTREL_TRY_ASSIGN(v, der::der_read_unsigned(inner, kTagInteger));
        claims.os_patch_level = v;
        break;
      }
      default:
        break;
    }
  }
  return {};
}

// The uncompressed P-256 point of a SubjectPublicKeyInfo, or none for any other key.
std::optional<std::array<std::uint8_t, 65>> leaf_point(Bytes spki) {
  // `spki` is the function's own copy of the span, so reading from it does not move the caller's.
  // It must be the content of the SEQUENCE, without its header.
  auto algorithm = der::der_read_element(spki);
  if (!algorithm || algorithm->cls != kUniversal || !algorithm->constructed ||
      algorithm->tag != kTagSequence) {
    return std::nullopt;
  }
  auto bits = der::der_read_element(spki);
  if (!bits || bits->cls != kUniversal || bits->constructed || bits->tag != kTagBitString)
    return std::nullopt;
  // 66 bytes are the BIT STRING's count of unused bits, which must be 0, and the 65-byte point.
  if (bits->content.size() != 66 || bits->content[0] != 0) return std::nullopt;
  const Bytes point = bits->content.subspan(1);
  if (!crypto::p256_check_point(point)) return std::nullopt;
  std::array<std::uint8_t, 65> out;
  std::copy(point.begin(), point.end(), out.begin());
  return out;
}

}  // namespace

// Expects the clamped level; 3, the clamp's ceiling, falls to "unknown".
std::string_view security_level_name(std::uint8_t level) noexcept {
  switch (level) {
    case 0:
      return "software";
    case 1:
      return "tee";
    case 2:
      return "strongbox";
    default:
      return "unknown";
  }
}

std::string_view boot_state_name(std::uint8_t state) noexcept {
  switch (state) {
    case 0:
      return "verified";
    case 1:
      return "self_signed";
    case 2:
      return "unverified";
    case 3:
      return "failed";
    default:
      return "unknown";
  }
}

// Success means at least one certificate, which `read_key_attestation` relies on when it takes the
// front of the chain.
PlatformResult<std::vector<Bytes>> split_attestation_chain(Bytes blob) {
  if (blob.size() > kMaxAttestationLength || blob.empty() || blob[0] != 1) return blob_fault();
  Bytes rest = blob.subspan(1);
  if (rest.empty()) return blob_fault();
  std::vector<Bytes> chain;
  while (!rest.empty()) {
    if (chain.size() == kMaxAttestationChain) return blob_fault();
    // The header is read from a copy so that the size difference gives the header's own length.
    // Each certificate is kept with its header: 30 82 01 0A yields 4 + 266 = 270 bytes.
    Bytes after_header = rest;
    auto h = der::der_read_header(after_header);
    if (!h || h->cls != kUniversal || !h->constructed || h->tag != kTagSequence)
      return blob_fault();
    if (h->length > after_header.size()) return der_fault();
    const std::size_t whole = (rest.size() - after_header.size()) + h->length;
    chain.push_back(rest.first(whole));
    rest = rest.subspan(whole);
  }
  return chain;
}

PlatformResult<KeyAttestation> read_key_attestation(Bytes blob) {
  VANTREL_TRY_ASSIGN(chain, split_attestation_chain(blob));
  Bytes leaf = chain.front();
  VANTREL_TRY_ASSIGN(cert, der::der_expect(leaf, true, kTagSequence));
  VANTREL_TRY_ASSIGN(tbs, der::der_expect(cert, true, kTagSequence));

  // Version [0] (optional), serial number, then signature algorithm, issuer, validity, subject.
  if (!tbs.empty() && tbs[0] == 0xA0) {
    VANTREL_TRY_ASSIGN(version, der::der_read_element(tbs));
    (void)version;
  }
  VANTREL_TRY_ASSIGN(serial, der::der_expect(tbs, false, kTagInteger));
  (void)serial;
  for (int i = 0; i < 4; ++i) {
    VANTREL_TRY_ASSIGN(skipped, der::der_expect(tbs, true, kTagSequence));
    (void)skipped;
  }
  VANTREL_TRY_ASSIGN(spki, der::der_expect(tbs, true, kTagSequence));

  std::optional<Bytes> extensions;
  // X.509 allows optional unique identifiers between the key and the extensions, so other elements
  // are passed over until context tag 3.
  while (!tbs.empty()) {
    VANTREL_TRY_ASSIGN(e, der::der_read_element(tbs));
    if (e.cls == kContext && e.constructed && e.tag == 3) {
      extensions = e.content;
      break;
    }
  }
  if (!extensions) return no_extension();

  VANTREL_TRY_ASSIGN(list, der::der_expect(*extensions, true, kTagSequence));
  std::optional<Bytes> value;
  while (!list.empty()) {
    VANTREL_TRY_ASSIGN(ext, der::der_expect(list, true, kTagSequence));
    VANTREL_TRY_ASSIGN(oid, der::der_expect(ext, false, kTagOid));
    // The critical flag defaults to false and DER omits defaults, so it is often absent.
    if (der::der_next_is_boolean(ext)) {
      VANTREL_TRY_ASSIGN(critical, der::der_expect(ext, false, kTagBoolean));
      (void)critical;
    }
    VANTREL_TRY_ASSIGN(octets, der::der_expect(ext, false, kTagOctetString));
    if (std::ranges::equal(oid, kAttestationOid)) {
      value = octets;
      break;
    }
  }
  if (!value) return no_extension();

  KeyAttestation out;
  out.chain_length = static_cast<std::uint8_t>(chain.size());
  // The OCTET STRING's content is itself DER, so parsing starts again inside it.
  VANTREL_TRY_ASSIGN(desc, der::der_expect(*value, true, kTagSequence));
  VANTREL_TRY_ASSIGN(version, der::der_read_unsigned(desc, kTagInteger));
  VANTREL_TRY_ASSIGN(att_level, der::der_read_unsigned(desc, kTagEnumerated));
  VANTREL_TRY_ASSIGN(ks_version, der::der_read_unsigned(desc, kTagInteger));
  (void)ks_version;
  VANTREL_TRY_ASSIGN(ks_level, der::der_read_unsigned(desc, kTagEnumerated));
  VANTREL_TRY_ASSIGN(challenge, der::der_expect(desc, false, kTagOctetString));
  (void)challenge;
  VANTREL_TRY_ASSIGN(unique_id, der::der_expect(desc, false, kTagOctetString));
  (void)unique_id;
  VANTREL_TRY_ASSIGN(software, der::der_expect(desc, true, kTagSequence));
  VANTREL_TRY_ASSIGN(hardware, der::der_expect(desc, true, kTagSequence));

  ListClaims claims;
  // Software first, hardware second: where both lists give a value, the hardware one stays. A
  // value found only in the software list is kept.
  if (auto ok = read_authorization_list(software, claims); !ok) return std::unexpected(ok.error());
  if (auto ok = read_authorization_list(hardware, claims); !ok) return std::unexpected(ok.error());

  out.attestation_version = version;
  out.attestation_security_level = clamp(att_level, 3);
  out.keystore_security_level = clamp(ks_level, 3);
  out.verified_boot_state = claims.boot_state;
  out.device_locked = claims.device_locked;
  out.os_version = claims.os_version;
  out.os_patch_level = claims.os_patch_level;
  // A no-auth entry in either list outweighs a user-auth entry in the other.
  out.user_auth_required = claims.user_auth_type && !claims.no_auth_required;
  // A leaf with another kind of key leaves this empty and does not fail the read.
  out.leaf_public_key = leaf_point(spki);
  return out;
}

#undef VANTREL_TRY_ASSIGN

}  // namespace vantrel::platform
