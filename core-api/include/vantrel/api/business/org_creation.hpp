#pragma once
// Founding an organisation on this device and the domains it answers for. Creation draws the
// organisation's secret, makes this device's organisation key in the account key store, seals
// the secret and the founder's own signing seed to it and builds the first record with the
// founder as its only owner. The operations work on the business state in place (the caller
// holds the business lock and saves); every refusal leaves the state as it was.

#include <cstdint>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/org/org.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api::business {

// How to prove a domain: the TXT record "v=vantrel1; org=" + the organisation id in base32 at
// "_vantrel." + domain + ".", and the same text and a line feed at
// "https://" + domain + "/.well-known/vantrel".
using OrgDomainSetup = ipc::DomainProofView;

// already_initialized unless the account has no organisation; invalid_settings for a name that,
// trimmed of white space, is outside 1 to 64 bytes; invalid_address for a domain that does not
// normalise (white space around it is dropped first; so in every operation here); invalid_user_id
// for an own address over 47 bytes; the key store's hardware_unavailable; crypto_failed
// (randomness, key generation) and the sealing failures. On success the state is the founder's
// administrator state and the answer the setup of the normalised domain. A device key made
// before a later failure stays in the key store.
KindResult<OrgDomainSetup> create_org(proto::BusinessState& state, platform::SecureChip& key_store,
                                      std::string_view name, std::string_view domain,
                                      const proto::UserAddress& own_user, std::uint64_t now);

// An owner or seat administrator adds a domain, not yet verified: not_admin for any other
// standing; invalid_address when it does not normalise; already_initialized when listed (after
// normalisation, so in any letter case); invalid_settings for a 17th domain. The record's change
// is stamped.
KindResult<OrgDomainSetup> add_org_domain(proto::BusinessState& state, std::string_view domain,
                                          std::uint64_t now);

// The setup of a listed domain, given in any form that normalises to it: not_admin unless an
// administrator state; not_found when it does not normalise or is not listed.
KindResult<OrgDomainSetup> org_domain_setup(const proto::BusinessState& state,
                                            std::string_view domain);

}  // namespace vantrel::api::business
