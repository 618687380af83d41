#pragma once
// The joining device's steps over its endpoint: bound and online with its pairing code made,
// closed, and the account handed over installed and confirmed. The commands own the join's
// state between them and the app session started afterwards.

#include <chrono>
#include <cstdint>
#include <optional>

#include "vantrel/api/account/account.hpp"
#include "vantrel/api/devices/join.hpp"
#include "vantrel/net/endpoint.hpp"
#include "vantrel/proto/encoding/wire.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {

// How long a join endpoint with relays waits to come online before its code is made without
// the relay's address.
inline constexpr std::chrono::seconds kJoinOnlineWait{15};

// The join's endpoint bound with `options` (any dialling peer admitted: the exchange itself
// proves the pairing secret), online when it has relays (or kJoinOnlineWait passed), kept in
// `join`; then the pairing code over its addresses at `now`. server_unreachable when it cannot
// be bound; internal when the code cannot be made (the endpoint closed again).
rt::awaitable<KindResult<JoinCode>> join_endpoint_start(PendingJoin& join,
                                                        net::TransportOptions options,
                                                        std::uint64_t now);

// Closes an endpoint a join bound.
rt::awaitable<void> join_endpoint_close(net::Endpoint endpoint);

// The adding device's exchange awaited on the join's endpoint, the account it hands over
// installed into the join's folder (with `passphrase` when no chip keeps the key) and its
// pre-keys published, then the adding device told. pairing_failed when no exchange completes;
// a failed installation or publication erases what it left (the folder left empty when it was
// there before), declines the exchange and logs "join_failed"; a refused confirmation is its
// kind. The endpoint is closed on every path.
rt::awaitable<KindResult<Account>> join_install(const PendingJoin& join, net::Endpoint endpoint,
                                                std::optional<proto::ByteView> passphrase,
                                                std::uint64_t now);

}  // namespace vantrel::api
