#pragma once
// What a nearby window announces on the local network for an invite: the user's address, the
// invite's token text and a fresh random key for this run.

#include "vantrel/api/account/account.hpp"
#include "vantrel/net/nearby/nearby.hpp"
#include "vantrel/proto/identity/invite_link.hpp"

namespace vantrel::api {

// crypto_failed when no key could be drawn.
KindResult<net::NearbyInfo> nearby_announcement(const proto::InviteLink& invite);

}  // namespace vantrel::api
