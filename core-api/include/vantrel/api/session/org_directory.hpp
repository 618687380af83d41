#pragma once
// The organisation's member directory as an administrator's session reads it from the policy
// service: fetched with this device's signed request and the policy access value derived from
// the organisation's shared key, then opened with that key and checked as the organisation's
// own. The access value's copies are wiped when the call ends, on every path.

#include <optional>

#include "vantrel/api/session/session.hpp"
#include "vantrel/crypto/base/secret.hpp"
#include "vantrel/net/policy/policy_client.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/sealed_records.hpp"

namespace vantrel::api {

// The sealed directory, none when the organisation has published none (the service's code 2);
// code 3 is sync_stale, the other failures policy_service_error_code's kinds; a body that does
// not decode verification_failed. not_initialized without a session.
rt::awaitable<KindResult<std::optional<proto::SealedOrgRecord>>> org_directory_fetch(
    SessionHandle session, net::PolicyClient client, proto::OrgId org_id, crypto::Key32 access);

// not_admin unless an administrator; the failures of opening the organisation keys and of the
// fetch; none when no directory is published; verification_failed when the directory is another
// organisation's or does not open or verify under the organisation's keys.
rt::awaitable<KindResult<std::optional<proto::SignedOrgDirectory>>> org_directory_entries(
    SessionHandle session, net::PolicyClient client, const proto::BusinessState& business,
    platform::SecureChip& key_store);

}  // namespace vantrel::api
