#pragma once
// The organisation's compliance archive and its device wipe orders: single sections of the
// policy document, each changed through the ordinary policy change (a change of the protected
// part waits for a second administrator). Both changing operations need an owner or policy
// administrator; every refusal leaves the state as it was.

#include <cstdint>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/ipc/sso/sso.hpp"
#include "vantrel/platform/secure_chip.hpp"
#include "vantrel/proto/org/business_state.hpp"

namespace vantrel::api::business {

// The archive node (its card text, trimmed; blank or absent for none), the days the node keeps a
// copy, the hours within which it must confirm one, and whether archiving is on.
// invalid_settings for a card text that does not read or verify, a card of another organisation,
// archiving on without a node, or values the policy's bounds refuse; second_admin_required when
// the protected part changes while fewer than two administrators may approve (auditors do not);
// then the outcome of business_policy_change: true when in effect, false when it waits.
KindResult<bool> set_org_archive(proto::BusinessState& state, platform::SecureChip& key_store,
                                 const ipc::ArchiveSettings& settings, std::uint64_t now);

// The archive section as the form shows it: not_admin without an administrator state (no role
// is checked).
KindResult<ipc::ArchiveSettings> org_archive_view(const proto::BusinessState& state);

// Orders the device `device_id_text` (32 hexadecimal digits, trimmed, either case; else
// not_found) to erase its data. A device already ordered answers true (the order is in effect)
// without proposing anything; second_admin_required while fewer than two administrators may
// approve; invalid_settings past 1,024 orders; then the outcome of business_policy_change.
KindResult<bool> order_device_wipe(proto::BusinessState& state, platform::SecureChip& key_store,
                                   std::string_view device_id_text, std::uint64_t now);

}  // namespace vantrel::api::business
