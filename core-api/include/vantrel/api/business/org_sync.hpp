#pragma once
// The organisation record passed between administrator devices: the sync text carries the whole
// record sealed with the organisation's second key; importing one replaces this device's copy
// when it is newer and passes every check a stored state must pass. The key store is used only
// to open this device's organisation key.

#include <cstdint>
#include <string>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api::business {

// Any administrator: not_admin otherwise; the failures of opening the organisation keys;
// internal when the record does not seal or encode.
KindResult<std::string> org_sync_text(const proto::BusinessState& state,
                                      platform::SecureChip& key_store);

// invalid_link for a text that does not read; verification_failed for another organisation's
// record, one that does not open or check, or one whose organisation or signing key differs (a
// rotation comes as a rekey text); sync_stale unless it is newer than the held record. The
// record is replaced only after the whole state passes the stored state's checks; the other
// fields of the administrator state stay. Answers the new version.
KindResult<std::uint64_t> import_org_sync(proto::BusinessState& state,
                                          platform::SecureChip& key_store, std::string_view text);

}  // namespace vantrel::api::business
