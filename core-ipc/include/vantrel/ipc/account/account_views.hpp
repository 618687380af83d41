#pragma once
// The replies of finishing onboarding, of the family renewals screen and of a contact's
// organisation addresses. Keys are written in the order of the members below.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vantrel/ipc/account/onboarding_views.hpp"
#include "vantrel/ipc/json/describe.hpp"
#include "vantrel/ipc/sso/sso.hpp"

namespace vantrel::ipc {

// The reply of finishing onboarding is the onboarding commands' `AccountSetup`: one record
// under both names.
using AccountSetupView = AccountSetup;

struct FamilyRenewalMember {
  std::string address;
  std::uint64_t expires_at = 0;  // as the family state holds it
  std::string draft;
  friend bool operator==(const FamilyRenewalMember&, const FamilyRenewalMember&) = default;
};

struct FamilyRenewalsView {
  std::optional<std::uint64_t> own_expires_at;  // none without an own seat (written as null)
  bool own_due = false;
  bool own_renewed = false;
  std::vector<FamilyRenewalMember> members;
  friend bool operator==(const FamilyRenewalsView&, const FamilyRenewalsView&) = default;
};

struct OrgAddressesView {
  std::vector<std::string> addresses;
  std::vector<OrgRebindWarning> warnings;
  friend bool operator==(const OrgAddressesView&, const OrgAddressesView&) = default;
};

template <>
struct Json<FamilyRenewalMember> : Record<FamilyRenewalMember> {
  using R = FamilyRenewalMember;
  static constexpr std::string_view name = "FamilyRenewalMember";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("address", &R::address),
        member("expiresAt", &R::expires_at),
        member("draft", &R::draft),
    };
    return m;
  }
};

template <>
struct Json<FamilyRenewalsView> : Record<FamilyRenewalsView> {
  using R = FamilyRenewalsView;
  static constexpr std::string_view name = "FamilyRenewalsView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("ownExpiresAt", &R::own_expires_at),
        member("ownDue", &R::own_due),
        member("ownRenewed", &R::own_renewed),
        member("members", &R::members),
    };
    return m;
  }
};

template <>
struct Json<OrgAddressesView> : Record<OrgAddressesView> {
  using R = OrgAddressesView;
  static constexpr std::string_view name = "OrgAddressesView";
  static const auto& members() {
    static constexpr auto m = std::tuple{
        member("addresses", &R::addresses),
        member("warnings", &R::warnings),
    };
    return m;
  }
};

}  // namespace vantrel::ipc
