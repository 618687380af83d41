#pragma once
// The organisation's secret key material as administrators seal it to their devices (versioned):
// the seeds of the organisation identity key and of the current signing key, the shared key
// member devices hold, the sponsorship key and the second key that seals the record copies the
// administrators exchange. Every field wipes itself when released.

#include <cstddef>
#include <cstdint>
#include <expected>

#include "vantrel/proto/encoding/codec.hpp"
#include "vantrel/proto/encoding/wipe.hpp"

namespace vantrel::proto {

inline constexpr std::size_t kOrgSeedLen = 64;

// A byte string of exactly N secret bytes: written with its length, read only at that length.
template <std::size_t N>
struct SecretString {
  WipedArray<N> bytes;
  friend bool operator==(const SecretString&, const SecretString&) = default;
};

template <std::size_t N>
struct Codec<SecretString<N>> {
  template <class Sink>
  static WireResult encode(Sink& s, const SecretString<N>& v) {
    return detail::write_len_prefixed(s, ByteView(v.bytes.bytes));
  }
  static WireResult decode(Reader& r, SecretString<N>& v) {
    auto b = detail::read_len_prefixed(r);
    if (!b) return wire_fail(b.error());
    if (b->size() != N) return wire_fail(WireErrorKind::Custom);
    std::copy(b->begin(), b->end(), v.bytes.bytes.begin());
    return {};
  }
};

struct OrgSecret {
  SecretString<kOrgSeedLen> org_seed;      // the organisation identity key; never changes
  SecretString<kOrgSeedLen> signing_seed;  // the current signing key; replaced by each rotation
  WipedArray<32> shared_key;               // held by member devices; replaced by each rotation
  WipedArray<32> sponsorship_key;          // kept by every rotation
  WipedArray<32> second_key;               // seals the administrators' record copies
  VANTREL_FIELDS(org_seed, signing_seed, shared_key, sponsorship_key, second_key)
  friend bool operator==(const OrgSecret&, const OrgSecret&) = default;
};

// The versioned form in a buffer of exactly its size.
std::expected<Bytes, ProtoError> encode_org_secret(const OrgSecret& s);
// The versioned read; whatever was read before a failure is wiped with the value.
std::expected<OrgSecret, ProtoError> decode_org_secret(ByteView in);

}  // namespace vantrel::proto
