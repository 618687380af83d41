#pragma once
// A device without an account joining an existing one: its join record (the key set and pair
// secret of the enrolment, the account folder it will install into, the last pairing code and
// the endpoint it waits on) and the pairing codes it shows. The commands own the waiting and the
// installation.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "vantrel/api/account/account.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/mail/enroll/join_state.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/proto/account/app_lock.hpp"
#include "vantrel/proto/device/pairing_code.hpp"

namespace vantrel::api {

struct PendingJoin {
  PendingJoin(mail::JoinState join_state, std::filesystem::path dir)
      : state(std::move(join_state)), account_dir(std::move(dir)) {}

  mail::JoinState state;  // the new key set and the pair secret
  std::filesystem::path account_dir;
  std::optional<proto::PairingCode> pairing_code;  // the last one made
  std::optional<net::Endpoint> endpoint;           // bound by the begin command
  // The app lock chosen at the begin, stored once the account is installed.
  proto::LockMethod method = proto::LockMethod::Password;
  crypto::SecretBytes secret;
  std::uint16_t minutes = 15;
};

// already_initialized for a folder holding master.key or any entry (a folder left by an
// interrupted installation is erased and accepted); a key set that cannot be made: the
// enrolment code's kind.
KindResult<PendingJoin> new_join(const std::filesystem::path& account_dir, proto::DeviceKind kind,
                                 proto::Platform platform);

// A code over `addresses`, expiring at now + 600 (Unix seconds), replacing the join's last one.
// Every code of one join carries the same device id, endpoint key and pair secret.
struct JoinCode {
  std::string text;
  std::uint64_t expires_at = 0;
};
KindResult<JoinCode> join_pairing_code(PendingJoin& join, const proto::PeerEndpoint& addresses,
                                       std::uint64_t now);

// The dial hints of the bound endpoint; not_initialized without one.
KindResult<proto::PeerEndpoint> join_own_addresses(const PendingJoin& join);
std::optional<net::Endpoint> join_endpoint(const PendingJoin& join);

// The seed of the endpoint the joining device is reached at, from its new key set.
std::array<std::uint8_t, 32> join_endpoint_seed(const PendingJoin& join) noexcept;

}  // namespace vantrel::api
