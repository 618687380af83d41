/*
 * Derives rendezvous tokens as shortened HMAC-SHA-256 tags over a label, a day number and a
 * subject, and derives one key from a root secret with HKDF. Callers turn a time into an epoch
 * first, then ask for one of three kinds of token, whose labels differ so that equal inputs still
 * give unrelated tokens.
 */
#include "vantrel/crypto/delivery/rendezvous.hpp"

#include <algorithm>
#include <string_view>

#include "vantrel/crypto/primitives/hkdf.hpp"
#include "vantrel/crypto/primitives/sha2.hpp"

namespace vantrel::crypto {
namespace {

constexpr std::uint64_t kDay = 86400;

ByteView label_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

RdvToken token(std::string_view label, std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
               ByteView subject) noexcept {
  // The epoch goes in big-endian whatever the host's byte order: 20000 becomes 00 00 4E 20.
  const std::array<std::uint8_t, 4> be{
      static_cast<std::uint8_t>(epoch >> 24), static_cast<std::uint8_t>(epoch >> 16),
      static_cast<std::uint8_t>(epoch >> 8), static_cast<std::uint8_t>(epoch)};
  const ByteView parts[] = {label_bytes(label), be, subject};
  Digest32 tag = hmac_sha256_parts(key, parts);
  RdvToken out;
  std::copy_n(tag.begin(), out.size(), out.begin());
  wipe(tag);
  return out;
}

}  // namespace

std::uint32_t rdv_epoch(std::uint64_t unix_seconds) noexcept {
  // Counts whole days: 172799 gives 1 and 172800 gives 2.
  const std::uint64_t days = unix_seconds / kDay;
  // Later days stay at the largest 32-bit value instead of wrapping round to early epochs.
  return days > 0xFFFFFFFFULL ? 0xFFFFFFFFU : static_cast<std::uint32_t>(days);
}

RdvToken rdv_token(std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                   std::span<const std::uint8_t, 32> subject) noexcept {
  return token("vantrel/v1/rdv", key, epoch, subject);
}

RdvToken rdv_watch_token(std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                         std::span<const std::uint8_t, 32> subject) noexcept {
  return token("vantrel/v1/rdv-watch", key, epoch, subject);
}

RdvToken rdv_wake_token(std::span<const std::uint8_t, 32> key, std::uint32_t epoch,
                        std::span<const std::uint8_t, 16> subject) noexcept {
  return token("vantrel/v1/rdv-wake", key, epoch, subject);
}

CryptoResult<Key32> rdv_own_key(std::span<const std::uint8_t, 64> root_secret) noexcept {
  const ByteView empty_salt{};
  return hkdf_sha256_32(empty_salt, root_secret, label_bytes("vantrel/v1/rdv-own"));
}

}  // namespace vantrel::crypto
