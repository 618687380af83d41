#pragma once
// Authenticator data as a security key writes it, part by part: the header (relying party hash,
// flags, sign count), the attested credential data and the COSE EC2 key, for tests and seeds.

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "vantrel/crypto/primitives/p256.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"

namespace vantrel::platform::testing {

using Bytes = std::vector<std::uint8_t>;

// A COSE EC2 key as a security key writes it, optionally with changes.
inline Bytes cose(const crypto::P256Point& p, bool sixth = false, std::uint8_t alg_arg = 0x26,
                  bool off_curve = false) {
  Bytes out = {static_cast<std::uint8_t>(sixth ? 0xA6 : 0xA5), 0x01, 0x02, 0x03, alg_arg};
  if (sixth) out.insert(out.end(), {0x04, 0x01});
  out.insert(out.end(), {0x20, 0x01, 0x21, 0x58, 0x20});
  out.insert(out.end(), p.begin() + 1, p.begin() + 33);
  out.insert(out.end(), {0x22, 0x58, 0x20});
  out.insert(out.end(), p.begin() + 33, p.end());
  if (off_curve) out.back() ^= 0x01;
  return out;
}

inline Bytes header(std::string_view rp, std::uint8_t flags, std::uint32_t count = 7) {
  Bytes out(32);
  const auto h = crypto::sha256({reinterpret_cast<const std::uint8_t*>(rp.data()), rp.size()});
  std::copy(h.begin(), h.end(), out.begin());
  out.push_back(flags);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(count >> s));
  return out;
}

inline Bytes attested(const Bytes& id, const Bytes& key) {
  Bytes out(16, 0xAA);
  out.push_back(static_cast<std::uint8_t>(id.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  out.insert(out.end(), key.begin(), key.end());
  return out;
}

inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace vantrel::platform::testing
