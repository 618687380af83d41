/*
 * Holds what a joining device needs before it is on an account: new keys, a pairing secret, and
 * the code it shows to the enrolling device. State is created once, then read to build the device
 * entry and the pairing code, and finally consumed for its keys. The code's endpoint key and the
 * endpoint seed both come from the identity key, which ties the endpoint to the code.
 */
#include "vantrel/mail/enroll/join_state.hpp"

#include <algorithm>

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/crypto/device/device_list.hpp"
#include "vantrel/crypto/primitives/x25519.hpp"

namespace vantrel::mail {

namespace {

crypto::EnrollError crypto_failed() {
  return crypto::EnrollError{crypto::EnrollError::kCryptoFailed};
}

}  // namespace

proto::Platform running_platform() noexcept {
#if defined(_WIN32)
  return proto::Platform::Windows;
#elif defined(__APPLE__)
  return proto::Platform::MacOs;
#else
  return proto::Platform::Linux;
#endif
}

std::expected<JoinState, crypto::EnrollError> new_join_state(proto::DeviceKind kind,
                                                             proto::Platform platform,
                                                             std::uint64_t now) {
  auto keys = crypto::generate_device_key_set(now);
  // Either failure returns before a state exists, so a JoinState from here has both keys and
  // secret.
  if (!keys) return std::unexpected(crypto_failed());
  auto secret = crypto::random_key32();
  if (!secret) return std::unexpected(crypto_failed());
  JoinState join{std::move(*keys), kind, platform, std::move(*secret), now};
  return join;
}

std::expected<proto::DeviceListEntry, crypto::EnrollError> join_device_entry(
    const JoinState& join) {
  proto::X25519PublicKey dh;
  dh.bytes = crypto::x25519_public_key(join.keys.identity_dh_secret.view());
  return crypto::device_list_entry(join.keys.identity.public_key(), dh, join.kind, join.platform,
                                   join.created_at, std::nullopt);
}

std::expected<JoinLink, proto::ErrorKind> join_pairing_code(const JoinState& join,
                                                            const proto::PeerEndpoint& reach,
                                                            std::uint64_t now) {
  JoinLink link;
  link.code.device_id = crypto::device_id(join.keys);
  const auto& key = join.keys.identity.public_key().bytes;
  // The leading bytes of the identity public key serve as the endpoint key. The enrolling device
  // dials this key and checks it, so the endpoint has to be bound with the matching seed.
  std::copy_n(key.begin(), link.code.endpoint_key.size(), link.code.endpoint_key.begin());
  link.code.addresses = reach;
  // Stops at the largest value instead of wrapping, which would give a code that has already
  // expired.
  link.code.expires_at = now > UINT64_MAX - proto::kPairingValiditySecs
                             ? UINT64_MAX
                             : now + proto::kPairingValiditySecs;
  link.code.pairing_secret = proto::WipedArray<32>(join.join_secret.view());
  auto text = proto::fit_pairing_code_text(link.code, proto::kPairingScheme);
  if (!text) return std::unexpected(text.error());
  link.text = std::move(*text);
  return link;
}

std::pair<std::uint32_t, std::uint32_t> join_kind(const JoinState& join) noexcept {
  const std::uint32_t v = proto::device_kind_wire(join.kind);
  // A known kind gives its wire value and 0. An unlisted one gives 6 and the raw value, so wire
  // value 40 becomes {6, 40}.
  return proto::device_kind_is_other(join.kind) ? std::pair{6u, v} : std::pair{v, 0u};
}

std::pair<std::uint32_t, std::uint32_t> join_platform(const JoinState& join) noexcept {
  const std::uint32_t v = proto::platform_wire(join.platform);
  // The same scheme with 5 as the marker: an unlisted platform 40 becomes {5, 40}.
  return proto::platform_is_other(join.platform) ? std::pair{5u, v} : std::pair{v, 0u};
}

crypto::DeviceKeySet take_join_keys(JoinState&& join) noexcept {
  // The pairing secret is cleared before the keys leave; the state is spent afterwards.
  join.join_secret.clear();
  return std::move(join.keys);
}

std::array<std::uint8_t, 32> endpoint_seed_of(const crypto::DeviceKeySet& keys) noexcept {
  std::array<std::uint8_t, 32> seed{};
  // Takes the first 32 bytes of the identity seeds. The returned copy is secret, and wiping it is
  // left to the caller.
  std::copy_n(keys.identity.seeds().data(), seed.size(), seed.begin());
  return seed;
}

}  // namespace vantrel::mail
