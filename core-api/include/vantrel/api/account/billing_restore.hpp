#pragma once
// The billing credentials (row 0xBF) rebuilt after a restore from the restored plan, business,
// family and sponsorship states, and the billing handover a joining device receives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "vantrel/api/account/account.hpp"
#include "vantrel/proto/billing/billing_credentials.hpp"
#include "vantrel/proto/billing/plan_state.hpp"
#include "vantrel/proto/billing/sponsor_state.hpp"
#include "vantrel/proto/org/business_state.hpp"
#include "vantrel/proto/org/family_state.hpp"
#include "vantrel/store/store.hpp"

namespace vantrel::api {

inline constexpr std::size_t kJoinHandoverMaxLen = 8192;
// The sponsorship state's row and the label of a row that does not read.
inline constexpr std::uint8_t kSponsorRowByte = 0xA8;
inline constexpr std::string_view kSponsorLabel = "sponsor";

struct RestoreSummary {
  bool personal = false;
  bool organisation = false;
  bool family = false;
  bool sponsorship = false;
  bool org_admin = false;  // the own user id is among the organisation's administrators
  friend bool operator==(const RestoreSummary&, const RestoreSummary&) = default;
};

// Which slot comes from where:
//   personal: the plan's billing secret; else the upgraded own sponsorship's optional id;
//   organisation: an admin's membership value, a member's seat token;
//   sponsorship: the not upgraded own sponsorship's second id;
//   family: an organiser's family id (form Organiser), a member's seat token (form Member).
proto::BillingCredentials derive_billing_credentials(const proto::PlanState& plan,
                                                     const proto::BusinessState* business,
                                                     const proto::FamilyState* family,
                                                     const proto::SponsorState& sponsor);
// Every slot absent in `derived` takes the stored one; present derived slots stay. Whether
// anything changed.
bool merge_billing_credentials(proto::BillingCredentials& derived,
                               const proto::BillingCredentials& stored);
// True when the own user id of an admin standing is listed among the organisation's admins.
bool is_org_admin(const proto::BusinessState* business) noexcept;

// Reads rows 0xA7, 0xAD, 0xA6, 0xA8 and 0xBF, writes the merged record when any slot is present.
// The first StoreError unchanged (Malformed with the record's label for a row that does not
// read); nothing is written on failure.
store::StoreResult<RestoreSummary> restore_billing_credentials(store::Store& store);

// The account's application state handed to a device it adds: the billing credentials that
// the rows read by `restore_billing_credentials` give (row 0xBF's slots filling the absent ones),
// as the encoded credentials record that `apply_join_handover` takes on the joining device. None
// when no slot is present; a row that does not read is its StoreError. Nothing is written. The
// caller wipes the bytes once sent.
store::StoreResult<std::optional<proto::Bytes>> app_state_export(store::Store& store);

// The billing handover of a device join: over 8,192 bytes or not a credentials record is refused
// (Malformed "credentials"); otherwise merged into row 0xBF, its present slots winning.
store::StoreResult<void> apply_join_handover(store::Store& store, proto::ByteView handover);

// The record of row 0xBF; none when absent.
store::StoreResult<std::optional<proto::BillingCredentials>> read_credentials_row(
    store::Store& store);
store::StoreResult<void> write_credentials_row(store::Store& store,
                                               const proto::BillingCredentials& record);

}  // namespace vantrel::api
