#pragma once
// The account's singleton records in "app_state", one typed reader, loader and writer each.
//
// Every reader: one row read; an absent row is none; a payload longer than the row's read bound
// is Malformed(label) without being decoded; any decoder failure is Malformed(label); the stored
// bytes are wiped before they are released. Every `load_*` answers the row's nothing-stored
// value in place of none. Every writer encodes (Malformed(label) on failure, nothing written),
// writes with one `put_app_state` transaction and wipes the encoded buffer over its whole
// capacity (all but the sso and key-maintenance writers). None of them takes a lock: they run
// inside a store job that holds the store.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vantrel/crypto/org/policy_state.hpp"
#include "vantrel/mail/mailbox/org_pins.hpp"
#include "vantrel/proto/account/own_state.hpp"
#include "vantrel/proto/account/profile_record.hpp"
#include "vantrel/proto/account/signature_set.hpp"
#include "vantrel/proto/billing/billing_credentials.hpp"
#include "vantrel/proto/billing/plan_state.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/device/own_reach.hpp"
#include "vantrel/proto/directory/key_maintenance.hpp"
#include "vantrel/proto/identity/contact_exchange.hpp"
#include "vantrel/proto/mail/mail_filters.hpp"
#include "vantrel/proto/org/archive_proof.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/proto/org/policy_state.hpp"
#include "vantrel/proto/org/sso_gate.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api::records {

using proto::Bytes;
using proto::ByteView;
using store::RowId;
using store::Store;
using store::StoreResult;

// A row of the table: its byte, the label of its Malformed error, its read bound.
struct RowSpec {
  std::uint8_t byte = 0;
  std::string_view label;
  std::optional<std::size_t> bound;
};

inline constexpr RowSpec kGroupsRow{0xA2, "groups", std::nullopt};
inline constexpr RowSpec kOrgPinsRow{0xA3, "org pins", std::nullopt};
inline constexpr RowSpec kOwnReachRow{0xA4, "own reach", std::nullopt};
inline constexpr RowSpec kPolicyRow{0xA5, "policy", std::nullopt};
inline constexpr RowSpec kFamilyRow{0xA6, "family", 16'384};
inline constexpr RowSpec kBusinessRow{0xA7, "business", 1'048'576};
inline constexpr RowSpec kSponsorRow{0xA8, "sponsor", 8'388'608};
inline constexpr RowSpec kSsoRow{0xA9, "sso", 4'096};
inline constexpr RowSpec kArchiveProofRow{0xAC, "archive proof", std::nullopt};
inline constexpr RowSpec kPlanRow{0xAD, "plan", 8'192};
inline constexpr RowSpec kContactExchangeRow{0xB1, "contact exchange", std::nullopt};
inline constexpr RowSpec kFiltersRow{0xB2, "filters", std::nullopt};
inline constexpr RowSpec kKeyMaintenanceRow{0xB7, "key maintenance", std::nullopt};
inline constexpr RowSpec kCredentialsRow{0xBF, "credentials", 512};
inline constexpr RowSpec kPolicyUrlRow{0xC3, "", 256};
inline constexpr RowSpec kIdentityRow{0xC7, "identity", 131'072};
inline constexpr RowSpec kRulePackRow{0xC8, "", std::nullopt};
inline constexpr RowSpec kSignaturesRow{0xC9, "signatures", 458'752};
inline constexpr std::uint8_t kInviteAnswersRow = 0xD1;
inline constexpr std::uint8_t kContactNotesRow = 0xD2;
inline constexpr std::uint8_t kFollowUpsRow = 0xD3;

RowId row_id_of(const RowSpec& spec) noexcept;

// The reader's frame over any decoder: `decode(bytes)` answers whether it produced a record (it
// is not called for an absent row or one over the bound). True: the record was kept by the
// decoder; false: Malformed(label).
StoreResult<bool> read_bounded_row(Store& store, const RowSpec& spec,
                                   const std::function<bool(std::span<std::uint8_t>)>& decode);

// The writer's frame: `bytes` is written and then wiped over its capacity when `wipe`.
StoreResult<void> write_encoded_row(Store& store, const RowSpec& spec, Bytes bytes, bool wipe);

// --- readers (none: absent) ----------------------------------------------------------------
StoreResult<std::optional<proto::ContactGroups>> read_groups_row(Store& store);
// Row 0xA3: the format byte 1, then the pins record.
StoreResult<std::optional<mail::OrgPins>> read_org_pins_row(Store& store);
StoreResult<std::optional<proto::OwnReach>> read_own_reach_row(Store& store);
// Row 0xA5: the organisation policy state through `crypto::decode_policy_state`, its applied
// document validated by the policy code's `check`; every refusal is Malformed("policy").
StoreResult<std::optional<proto::OrgPolicyState>> read_policy_row(
    Store& store, const crypto::PolicyDocumentCheck& check);
// The same with the policy code's own validation (`crypto::validate_policy`), as the session reads
// the row.
StoreResult<std::optional<proto::OrgPolicyState>> read_policy_row(Store& store);
StoreResult<std::optional<proto::FamilyState>> read_family_row(Store& store);
StoreResult<std::optional<proto::BusinessState>> read_business_row(Store& store);
StoreResult<std::optional<proto::SponsorState>> read_sponsor_row(Store& store);
StoreResult<std::optional<proto::SsoGateState>> read_sso_row(Store& store);
StoreResult<std::optional<proto::ArchiveProof>> read_archive_proof_row(Store& store);
StoreResult<std::optional<proto::PlanState>> read_plan_row(Store& store);
StoreResult<std::optional<proto::ContactExchange>> read_contact_exchange_row(Store& store);
StoreResult<std::optional<proto::MailFilters>> read_filters_row(Store& store);
StoreResult<std::optional<proto::KeyMaintenance>> read_key_maintenance_row(Store& store);
StoreResult<std::optional<proto::BillingCredentials>> read_credentials_row(Store& store);
StoreResult<std::optional<proto::IdentityRecord>> read_identity_row(Store& store);
StoreResult<std::optional<proto::SignatureSet>> read_signatures_row(Store& store);

// Row 0xC3: absent, unusable (not UTF-8 or over 256 bytes), or the text.
struct PolicyUrlRead {
  enum class State : std::uint8_t { Absent, Unusable, Text };
  State state = State::Absent;
  std::string text;
  friend bool operator==(const PolicyUrlRead&, const PolicyUrlRead&) = default;
};
StoreResult<PolicyUrlRead> read_policy_url_row(Store& store);
// Valid UTF-8 of at most 256 bytes, copied; else none.
std::optional<std::string> text_from_stored_bytes(ByteView bytes);
// The payload byte for byte (rows 0xC8, 0xD1 to 0xD3); the decrypted buffer is wiped.
StoreResult<std::optional<Bytes>> read_raw_row(Store& store, std::uint8_t row_byte);

// --- loaders (the nothing-stored value for an absent row) ------------------------------------
StoreResult<proto::ContactGroups> load_groups_row(Store& store);                   // no groups, 0
StoreResult<proto::OwnReach> load_own_reach_row(Store& store);                     // no entries
StoreResult<proto::FamilyState> load_family_row(Store& store);                     // no family
StoreResult<std::optional<proto::BusinessState>> load_business_row(Store& store);  // none
StoreResult<proto::SponsorState> load_sponsor_row(Store& store);     // the empty state
StoreResult<proto::SsoGateState> load_sso_or_default(Store& store);  // the default
StoreResult<std::optional<proto::ArchiveProof>> load_archive_proof(Store& store);  // none
StoreResult<proto::PlanState> load_plan_or_default(Store& store);             // the default plan
StoreResult<proto::ContactExchange> load_contact_exchange_row(Store& store);  // the empty state
StoreResult<proto::MailFilters> load_filters_row(Store& store);               // no rules
StoreResult<proto::KeyMaintenance> load_key_maintenance(Store& store);        // the default
StoreResult<proto::IdentityRecord> load_identity_row(Store& store);           // the empty record
StoreResult<proto::SignatureSet> load_signatures_row(Store& store);           // the empty set
StoreResult<std::optional<std::string>> load_policy_address_row(Store& store);

// --- writers --------------------------------------------------------------------------------
StoreResult<void> save_groups_row(Store& store, const proto::ContactGroups& groups);
// The pins hold no secret: their encoded buffer is released unwiped.
StoreResult<void> save_org_pins_row(Store& store, const mail::OrgPins& pins);
StoreResult<void> save_own_reach_row(Store& store, const proto::OwnReach& reach);
StoreResult<void> save_family_row(Store& store, const proto::FamilyState& state);
StoreResult<void> save_business_row(Store& store, const proto::BusinessState& state);
StoreResult<void> save_sponsor_row(Store& store, const proto::SponsorState& state);
StoreResult<void> write_sso_row(Store& store, const proto::SsoGateState& state);
StoreResult<void> write_archive_proof_row(Store& store, const proto::ArchiveProof& proof);
StoreResult<void> write_plan_row(Store& store, const proto::PlanState& plan);
StoreResult<void> save_contact_exchange_row(Store& store, const proto::ContactExchange& state);
StoreResult<void> save_filters_row(Store& store, const proto::MailFilters& filters);
StoreResult<void> save_key_maintenance(Store& store, const proto::KeyMaintenance& record);
StoreResult<void> write_credentials_row(Store& store, const proto::BillingCredentials& record);
StoreResult<void> save_identity_row(Store& store, const proto::IdentityRecord& record);
StoreResult<void> save_signatures_row(Store& store, const proto::SignatureSet& set);
// Written as handed over (the caller encoded them).
StoreResult<void> save_policy_row(Store& store, Bytes encoded);
StoreResult<void> save_policy_address_row(Store& store, ByteView bytes);

// Overwrites the whole allocation of `bytes` (its spare capacity too) with zeros.
void wipe_capacity(Bytes& bytes) noexcept;

}  // namespace vantrel::api::records
