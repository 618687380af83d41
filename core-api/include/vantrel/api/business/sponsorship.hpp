#pragma once
// Screening a counterpart by sponsorship. A sponsored account may talk only to the organisation
// that sponsors it, so before a stranger's request is taken in the directory is asked whether
// the stranger is sponsored. One who is not passes. One who is passes only with a grant of this
// account's own organisation (the organisation record's id for an administrator, the
// membership's for a member) that checks: signed by the organisation key the directory gives,
// not ended, and co-signed by the sponsor service key when one is at hand. The grant is then
// remembered in the sponsor state (newest per user), so the engine's sponsor book knows the
// counterpart's scope; any other sponsored counterpart is refused with sponsored_only.
//
// The sponsor service key comes from the billing service and is kept in the sponsor state; when
// the deployment pins it (its BLAKE3 hash), a key whose hash differs is neither used nor kept.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/net/directory.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/runtime/runtime.hpp"

namespace vantrel::api {
struct Session;
}

namespace vantrel::api::business {

inline constexpr std::string_view kExchangeTarget = "vantrel::api::session::app::exchange";

// What the refresh reaches: the directory (none: nothing can be learnt, the counterpart passes),
// the billing service's base address, and the deployment's pin of the sponsor service key.
struct SponsorServices {
  std::optional<net::DirectoryClient> directory;
  std::string billing_url;
  std::optional<proto::Digest32> pin;
};
// The running session's: its account directory's client, the billing address of the installed
// deployment (else VANTREL_BILLING_URL, else the local default) and the deployment's pin.
SponsorServices session_sponsor_services(const Session& session);

// The organisation id the account knows: the organisation record's for an administrator, the
// membership's for a member, none otherwise.
std::optional<proto::Digest32> known_org_id(const std::optional<proto::BusinessState>& business);

// The sponsor service key: the one `state` keeps when no pin is given or its hash equals the pin
// (constant time); otherwise that one is dropped and "/v1/sponsor/key" fetched. A failed call
// answers service_error_code's kind, a reply that is no key verification_failed, a key whose
// hash is not the pin verification_failed (and nothing kept); a fetched key is kept in `state`.
rt::awaitable<KindResult<proto::HybridPublicKey>> fetch_sponsor_key(
    proto::SponsorState& state, std::string billing_url, std::optional<proto::Digest32> pin);

// Screens `counterpart` at `now` as the head comment says. The sponsor and business records are
// read first (their failure: the store's kind); the directory's failure is its kind. Without a
// usable sponsor service key the grant is checked on the organisation's signature alone. A
// refused counterpart is sponsored_only (the cached key is still saved); the sponsor record is
// saved only when it changed (its failure: the store's kind).
rt::awaitable<KindResult<void>> refresh_sponsorship(std::shared_ptr<Session> session,
                                                    SponsorServices services,
                                                    proto::UserAddress counterpart,
                                                    std::uint64_t now);

// The screening of a contact request's sender, on every path a request takes (a network frame,
// a pasted request text, an acceptance): `refresh_sponsorship` over `services` (the session's
// when none) at `now`; a refusal (sponsored_only) is logged "contact_request_refused_sponsored"
// at the exchange target with its kind and answered.
rt::awaitable<KindResult<void>> screen_contact_sponsorship(std::shared_ptr<Session> session,
                                                           std::optional<SponsorServices> services,
                                                           proto::UserAddress counterpart,
                                                           std::uint64_t now);

// The check before a waiting request is accepted: passes at once without a session; else the
// user id text trimmed and parsed (invalid_user_id) and screened as above at the session's clock.
rt::awaitable<KindResult<void>> sponsored_contact_check(
    std::shared_ptr<Session> session, std::string_view user_id,
    std::optional<SponsorServices> services = std::nullopt);

}  // namespace vantrel::api::business
