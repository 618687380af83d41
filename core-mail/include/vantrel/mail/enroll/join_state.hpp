#pragma once
// The joining device's state while it waits to be enrolled: its new key set, the kind and
// platform it offers, the pairing code's secret and when it began. The secret is wiped when the
// state is dropped or its keys are taken.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/crypto/device/device_keys.hpp"
#include "vantrel/crypto/device/enrollment.hpp"
#include "vantrel/proto/base/error_kind.hpp"
#include "vantrel/proto/device/device_list.hpp"
#include "vantrel/proto/device/pairing_code.hpp"

namespace vantrel::mail {

struct JoinState {
  crypto::DeviceKeySet keys;
  proto::DeviceKind kind = proto::DeviceKind::Desktop;
  proto::Platform platform = proto::Platform::Linux;
  crypto::Key32 join_secret;
  std::uint64_t created_at = 0;  // Unix seconds; the key set's time
};

// The platform this build runs on, as the joining device offers it.
proto::Platform running_platform() noexcept;

// A fresh key set stamped `now` and 32 random bytes for the secret; CryptoFailed (10) when
// either cannot be drawn.
std::expected<JoinState, crypto::EnrollError> new_join_state(proto::DeviceKind kind,
                                                             proto::Platform platform,
                                                             std::uint64_t now);

// The new device's entry: its identity key, X25519 public key, platform, kind and creation
// time, no attestation (CryptoFailed when it cannot be built).
std::expected<proto::DeviceListEntry, crypto::EnrollError> join_device_entry(const JoinState& join);

// The pairing code the joining device shows: its device id, the Ed25519 half of its identity key
// as endpoint key, `reach`, expiry now + 600 and the join secret; with its text, fitted to the
// reader's bound (`fit_pairing_code_text`: addresses dropped from the end; internal when even
// none fit). The code holds the addresses its text carries.
struct JoinLink {
  proto::PairingCode code;
  std::string text;
};
std::expected<JoinLink, proto::ErrorKind> join_pairing_code(const JoinState& join,
                                                            const proto::PeerEndpoint& reach,
                                                            std::uint64_t now);

// The kind and the platform as (variant index, extra value): a value outside the known ones is
// index 6 (kind) or 5 (platform) carrying the value, a known one its own index and 0.
std::pair<std::uint32_t, std::uint32_t> join_kind(const JoinState& join) noexcept;
std::pair<std::uint32_t, std::uint32_t> join_platform(const JoinState& join) noexcept;

// Moves the key set out and wipes the join secret.
crypto::DeviceKeySet take_join_keys(JoinState&& join) noexcept;

// The transport key seed of a key set's endpoint (the Ed25519 seed of its identity); the caller
// wipes it once bound.
std::array<std::uint8_t, 32> endpoint_seed_of(const crypto::DeviceKeySet& keys) noexcept;

}  // namespace vantrel::mail
