#pragma once
// An administrator's organisation state moves to a new device of the same account without its
// secrets ever leaving a device in the clear: the new device makes a P-256 key in its platform key
// store and asks with its public half; a device that holds the organisation seals the secret and
// the administrator's own key to it and answers with a grant; the new device opens the grant where
// its key lives, checks it against itself and only then installs the state.
//
// The grant travels in the account's synced own state in its record form: three sealed items, each
// {organisation id, number, nonce, ciphertext}. Item 0 (number 0) is the organisation secret's
// envelope, item 1 (number 1) the administrator key's seed envelope, each with the wrapped
// content key before its ciphertext; item 2 is the record sealed with the second key, its number
// the record's version. The optional value is the state's membership value; the administrator's
// own address is read back from its entry in the record.

#include <cstdint>
#include <optional>

#include "vantrel/api/account/account.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/identity/user_address.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/handover.hpp"

namespace vantrel::api::business {

// The new device's request: already_initialized when it has an organisation; the stored request
// again (with the new time) while its key is still in the key store with the same public key;
// else a new key ("org-" and 24 hex digits): hardware_unavailable, crypto_failed.
KindResult<proto::HandoverRequest> request_org_handover(
    const proto::BusinessState& state, platform::SecureChip& key_store,
    const std::optional<proto::HandoverRequest>& stored, std::uint64_t time);

// A device of an administrator answers a request: not_admin; hardware_unavailable; the failures
// of opening this device's envelopes and of sealing to the request's key. The opened secret and
// seed live in wiping containers; nothing is returned before the grant is whole.
KindResult<proto::HandoverGrant> grant_org_handover(const proto::BusinessState& state,
                                                    platform::SecureChip& key_store,
                                                    const proto::HandoverRequest& request,
                                                    std::uint64_t time);

// The new device installs the granted state: already_initialized; invalid_user_id;
// verification_failed (another user, another request key, a key store key that is not the
// request's, an organisation key or record not the grant's, this user no administrator of it, an
// administrator key not its entry's); hardware_unavailable (the request's key is gone); the
// failures of opening. The state changes only when every check has passed.
KindResult<void> accept_org_handover(proto::BusinessState& state, platform::SecureChip& key_store,
                                     const proto::HandoverRequest& stored,
                                     const proto::HandoverGrant& grant,
                                     const proto::UserAddress& own_user);

}  // namespace vantrel::api::business
