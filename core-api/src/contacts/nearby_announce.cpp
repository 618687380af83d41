/*
 * Builds the nearby record for an invite from a fresh random key, the address as text and the
 * token text, failing if randomness fails.
 */
#include "vantrel/api/contacts/nearby_announce.hpp"

#include "vantrel/crypto/base/random.hpp"
#include "vantrel/proto/encoding/wire.hpp"

namespace vantrel::api {

KindResult<net::NearbyInfo> nearby_announcement(const proto::InviteLink& invite) {
  net::NearbyInfo info;
  if (!crypto::random_fill(info.key)) return std::unexpected(proto::ErrorKind::CryptoFailed);
  info.id = proto::fmt_user_address(invite.address);
  info.f = proto::invite_token_text(invite);
  return info;
}

}  // namespace vantrel::api
